#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/capture/capture_engine.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/notify_center/notification_center.h"
#include "platform/runloop/manual_loop.h"
#include "platform/runloop/thread_queue.h"
#include "tests/desktop/capture/report_log.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {

// A simulated machine in virtual time for capture engines: speakers without
// inputs ("spk"), a built-in microphone ("mic", the default input), a
// headset whose output also has an input ("headset"), and a call process
// (pid 100) that talks. IO cycles and the engine's drain queue share one
// manual loop; or, with `realTime`, the world runs on the system clock with
// its real-time pump and the drain queue is a thread of its own.
class SimCall {
 public:
  static constexpr std::int32_t callPid = 100;

  explicit SimCall(bool realTime = false);
  ~SimCall();

  CaptureEnvironment env();
  std::unique_ptr<CaptureEngine> engine() { return std::make_unique<CaptureEngine>(env()); }
  AudioProcess callProcess() const;
  std::filesystem::path queued(const std::string& name) const { return store.directory() / name; }
  void run(double seconds) { loop.advance(seconds); }

  TempDir dir;
  platform::ManualClock clock;
  const bool realTime;
  platform::SimAudioWorld world;
  platform::ManualLoop loop{clock};
  std::shared_ptr<platform::SerialQueue> queue;
  ReportLog log;
  platform::NotificationCenter center;
  int queueChanges = 0;
  platform::NotificationCenter::Observation observation;
  RecordingsStore store;
  std::string pinned;
  std::vector<std::string> phoneHolders;

 private:
  platform::TimerHandle pump_;
};

}  // namespace quorbel::test
