#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/capture/audio_process.h"
#include "desktop/capture/capture_engine.h"
#include "platform/audio/pulse/pulse_audio.h"
#include "platform/notify_center/notification_center.h"
#include "tests/desktop/capture/report_log.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {

// A private PulseAudio server with our backend connected to it, and the
// small programs that play in it. Skips the test, saying why, when the
// server cannot start on this machine.
class RealPulse : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A PulseAudio call app (see pulse_call): HZ on its far side, recording
  // the default microphone; `mode` "play" only plays, "late" opens its
  // playing connection two seconds in, "idle" never connects. Run through
  // `wrapper` (a command line that runs the rest) when one is given.
  ChildProgram& pulseCall(double hz, const std::string& name, const std::string& mode = "",
                          const std::vector<std::string>& environment = {},
                          const std::vector<std::string>& wrapper = {});
  // The lines the backend gave the application's log so far.
  std::vector<std::string> audioLog() const;
  // Polls until `ready` holds; false after `seconds`.
  static bool waitFor(const std::function<bool()>& ready, double seconds = 10);

  // The process the backend lists for a pid; absent when none. With
  // `holder`, only one that holds the microphone.
  std::optional<AudioProcess> processOf(pid_t pid, bool holder = false) const;
  std::uint32_t processFlag(platform::AudioObjectID process, std::uint32_t selector) const;
  platform::AudioObjectID systemDevice(std::uint32_t selector) const;

  CaptureEnvironment captureEnv();

  // Set before SetUp: the server's microphone hears what is written to
  // daemon->micFifo() instead of its own tone.
  bool micFromFifo = false;
  TempDir dir;
  std::unique_ptr<PulseDaemon> daemon;
  std::shared_ptr<platform::PulseAudio> audio;
  std::vector<std::unique_ptr<ChildProgram>> children;
  ReportLog log;
  platform::NotificationCenter center;
  RecordingsStore store;

 private:
  mutable std::mutex logMutex_;
  std::vector<std::string> audioLog_;
};

}  // namespace quorbel::test
