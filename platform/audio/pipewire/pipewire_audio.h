#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/audio/server_audio.h"

namespace quorbel::platform {

// The audio server of a Linux desktop, PipeWire, behind the audio seam.
//
// Objects are named by the daemon's `object.serial` (its global ids are
// reused); a process is every stream of one kernel-checked pid, or one
// PulseAudio client connection, whose pid is self-reported and used only to
// name it. A process tap is a set of links from the chosen processes'
// playback ports into the ports of our own filter, kept up to date as streams
// come and go; nothing of the user's own routing is touched. A tap on a
// PulseAudio connection also takes the playback of the other connections
// of the same program, once /proc confirms the pid and name they report. A private
// aggregate device is two filters in one group, the microphones' and the
// tap's, with a port per channel; its IO block runs in their realtime
// callbacks once a cycle holds both halves (or a half's node was not run
// for it), with the cycle's monotonic time as host time.
class PipeWireAudio final : public ServerAudio {
 public:
  // Absent when no daemon answers within the time-out (seconds).
  static std::shared_ptr<PipeWireAudio> connect(double timeout = 2.0, LogSink log = {});
  ~PipeWireAudio() override;

  // How late IO blocks ran behind their cycle's time, over every cycle so
  // far (the last 65536 for the median).
  struct Lateness {
    std::size_t cycles = 0;
    double medianMs = 0;
    double maxMs = 0;
  };
  Lateness callbackLateness() const;

  // Where captures kept silence in the recording's time (the monotonic
  // clock, in seconds) for a cycle a node of theirs was not run for: the
  // microphone's side, the call's, or both when the capture itself was not
  // run (a machine that left its thread waiting). The last 1024.
  struct KeptSilence {
    double startSeconds = 0;
    double seconds = 0;
    bool microphone = false;
    bool call = false;
  };
  std::vector<KeptSilence> keptSilences() const;

  struct Impl;

 private:
  PipeWireAudio();
  Impl* impl_;  // the driver, owned by the HAL
};

}  // namespace quorbel::platform
