#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/capture/audio_process.h"
#include "desktop/capture/capture_engine.h"
#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/notify_center/notification_center.h"
#include "tests/desktop/capture/report_log.h"
#include "tests/support/pipewire_daemon.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {

// A private PipeWire daemon with our backend connected to it, and the small
// programs that play in it. Skips the test, saying why, when the daemon
// cannot start on this machine.
class RealAudio : public ::testing::Test {
 public:
  // Polls the backend's facts until `ready` holds (the daemon's events take
  // a moment to arrive); false after `seconds`.
  static bool waitFor(const std::function<bool()>& ready, double seconds = 10);

 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one of our helper programs: pw_tone MODE [HZ] or the microphone
  // feed at HZ, talking in turns (tests/support/talk_pattern.h) with `talk`.
  ChildProgram& tone(const std::string& mode, double hz = 0, bool talk = false);
  ChildProgram& feedMic(double hz, bool talk = false);
  // A PulseAudio call app of two connections (see pulse_call), started with
  // `environment` (NAME=VALUE) added, through `wrapper` (a command line
  // that runs the rest) when one is given; `mode` as pulse_call's.
  ChildProgram& pulseCall(double hz, const std::vector<std::string>& environment = {},
                          const std::vector<std::string>& wrapper = {},
                          const std::string& mode = "");
  // A stock recorder of what the speaker plays (its monitor), mono, into
  // `file`: when, on the monotonic clock in seconds, it took its first
  // frame; negative when it never wrote.
  double recordSpeaker(const std::filesystem::path& file);
  // A stock recorder of the call app's own left output into `file`, linked
  // by hand: no encoder, nothing of ours between the port and its file.
  void stockRecorderOf(const AudioProcess& call, const std::filesystem::path& file);
  // A stock recorder of the test microphone into `file`.
  void stockRecorderOfMicrophone(const std::filesystem::path& file);
  // The lines the backend gave the application's log so far.
  std::vector<std::string> audioLog() const;

  // Whether this machine lets us run threads with real-time scheduling,
  // and whether one of ours does.
  static bool realtimeGranted();
  static bool aThreadOfOursRunsRealtime();

  // The process the backend lists for a pid; absent when none. With
  // `holder`, only one that holds the microphone.
  std::optional<AudioProcess> processOf(pid_t pid, bool holder = false) const;
  std::uint32_t processFlag(platform::AudioObjectID process, std::uint32_t selector) const;

  CaptureEnvironment captureEnv();

  TempDir dir;
  std::unique_ptr<PipeWireDaemon> daemon;
  std::shared_ptr<platform::PipeWireAudio> audio;
  std::vector<std::unique_ptr<ChildProgram>> children;
  ReportLog log;
  platform::NotificationCenter center;
  RecordingsStore store;

 private:
  mutable std::mutex logMutex_;
  std::vector<std::string> audioLog_;
};

// The samples of a mono 32-bit float WAV file as pw-record writes it; a
// header it had no time to finish still leaves the data chunk readable to
// the file's end.
std::vector<float> readFloatWav(const std::filesystem::path& file);

// When, on `clock` (in seconds), the stock recorder writing `file` took its
// first frame, once it has written a few cycles; negative when it never did.
double recordingBegan(const std::filesystem::path& file, const std::function<double()>& clock);
// The monotonic clock in seconds.
double steadySeconds();

// How many PulseAudio connections the session's server (or PipeWire's
// stand-in) lists for a program, by its executable's name.
int pulseClientsNamed(const std::string& binary);

// Tone power per 100 ms block of one channel, from `fromSec` to `toSec`.
std::vector<double> blockPowers(const std::vector<float>& samples, int rate, double hz,
                                double fromSec, double toSec);
// Share of blocks whose power lies on the wanted side of `threshold`.
double shareAbove(const std::vector<double>& powers, double threshold);
double shareBelow(const std::vector<double>& powers, double threshold);
// The powers as text, for a failure's message.
std::string powersText(const std::vector<double>& powers);

}  // namespace quorbel::test
