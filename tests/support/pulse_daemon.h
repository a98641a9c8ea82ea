#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/pipewire_daemon.h"

namespace quorbel::test {

// A private headless PulseAudio server under a folder of the test's own:
// the native protocol on a socket in that folder, a null sink
// "test-speaker" as the speaker and a source "test-microphone" that hears a
// 300 Hz tone (amplitude 0.5ish: the server's own sine source), both the
// defaults. With `micFromFifo`, the microphone hears instead what is
// written to micFifo() (S16LE, 48 kHz, mono), at the writer's pace: a
// device with a clock of its own. With `speakerToFifo`, the speaker plays
// into speakerFifo() instead (S16LE, 48 kHz, stereo), at the pace its
// reader takes it: an output with a clock of its own. While it is up, this process's environment points every
// PulseAudio client at it, children included.
class PulseDaemon {
 public:
  explicit PulseDaemon(std::filesystem::path folder, bool micFromFifo = false,
                       bool speakerToFifo = false);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ready() const { return ready_; }
  std::filesystem::path micFifo() const { return folder_ / "mic.fifo"; }
  std::filesystem::path speakerFifo() const { return folder_ / "speaker.fifo"; }
  // Why it did not come up.
  const std::string& failure() const { return failure_; }
  // Stops the server now and waits until it is gone.
  void stop();
  // Brings it up again in the same folder, as a user's restart would.
  bool start();

 private:
  std::filesystem::path folder_;
  bool micFromFifo_ = false;
  bool speakerToFifo_ = false;
  std::unique_ptr<ChildProgram> server_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace quorbel::test
