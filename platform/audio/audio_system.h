#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_hal.h"
#include "platform/audio/host_clock.h"
#include "platform/audio/lid_state.h"
#include "platform/audio/mic_authorization.h"
#include "platform/audio/output_keep_alive.h"

namespace quorbel::platform {

class SimAudioWorld;

// The audio backends the application chose at start. Until one is
// installed it is an empty simulated world on the system clock, where
// nothing holds the microphone.
struct AudioSystem {
  AudioHal& hal;
  HostClock& hostClock;
  OutputKeepAlive& outputKeepAlive;
  MicAuthorization& micAuthorization;
  LidState& lidState;

  static const AudioSystem& current();
  // Installs a simulated world for the rest of the process. Meant for start
  // and for tests; a world installed earlier stays alive, so references
  // taken from it never dangle.
  static void install(std::shared_ptr<SimAudioWorld> world);
  // Installs another backend; `owner` keeps the parts alive for the rest of
  // the process.
  static void install(std::shared_ptr<void> owner, const AudioSystem& parts);

  // The choice made once at start: the simulated world named by
  // QUORBEL_SIM_WORLD when it is set (an unreadable one gives the empty
  // world), else the PipeWire daemon when one answers, else a PulseAudio server when
  // one answers, else the empty world.
  // Returns what it installed, in words for the log; the backend's own
  // later lines go to `log`.
  static std::string chooseAtStart(std::function<void(const std::string&)> log = {});
};

}  // namespace quorbel::platform
