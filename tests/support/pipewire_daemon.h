#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorbel::test {

// A private headless PipeWire (pipewire, wireplumber, pipewire-pulse) under
// a folder of the test's own, brought up by tests/support/pipewire_daemon.sh.
// While it is up, this process's environment points every PipeWire and
// PulseAudio client at it, children included. A null sink "test-speaker" is
// the speaker; the source "test-microphone" hears what is written to
// micFifo() (S16LE, 48 kHz, mono).
class PipeWireDaemon {
 public:
  explicit PipeWireDaemon(const std::filesystem::path& folder);
  ~PipeWireDaemon();
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  bool ready() const { return ready_; }
  // Why it did not come up.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& micFifo() const { return fifo_; }
  // Stops the daemons now and waits until they are gone.
  void stop();

 private:
  pid_t script_ = -1;
  int toScript_ = -1;
  bool ready_ = false;
  std::string failure_;
  std::filesystem::path fifo_;
  std::vector<std::string> setNames_;
};

// A program of ours run as a child with the test's environment, stopped
// (SIGTERM, then SIGKILL) when this goes away.
class ChildProgram {
 public:
  explicit ChildProgram(std::vector<std::string> argv);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Runs a command line to its end; its exit status (-1 when it could not run).
// Its standard output goes to `output` when given.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace quorbel::test
