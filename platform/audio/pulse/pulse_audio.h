#pragma once

#include <memory>

#include "platform/audio/server_audio.h"

namespace quorbel::platform {

// The audio server of desktops without PipeWire, PulseAudio, behind the
// audio seam.
//
// Devices are the server's sinks and real sources (a sink's monitor is no
// device of its own); a process is one client connection, named by the pid
// and binary it reports about itself. A process tap records each of the
// chosen processes' sink inputs on its own, through a monitor stream of that
// sink input, and mixes them; a tap on one connection also takes the
// playback of the other connections of the same program, once /proc
// confirms the pid and name they report. Nothing of the user's streams is
// moved, muted or re-routed. A private aggregate device is a set of record
// streams (one per microphone, one per tapped sink input) and a timer on the
// server connection's thread that hands their frames to the IO block in
// cycles, with the monotonic time as host time.
class PulseAudio final : public ServerAudio {
 public:
  // Absent when no server answers within the time-out (seconds).
  static std::shared_ptr<PulseAudio> connect(double timeout = 2.0, LogSink log = {});
  ~PulseAudio() override;

  struct Impl;

 private:
  PulseAudio();
  Impl* impl_;  // the driver, owned by the HAL
};

}  // namespace quorbel::platform
