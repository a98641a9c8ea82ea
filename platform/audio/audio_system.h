#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_hal.h"
#include "platform/audio/host_clock.h"
#include "platform/audio/lid_state.h"
#include "platform/audio/mic_authorization.h"
#include "platform/audio/output_keep_alive.h"

namespace quorbel::platform {

class SimAudioWorld;
struct AudioConnector;
class Scheduler;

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
  // the process. `answering` says whether the parts have an audio server
  // behind them (unset: always).
  static void install(std::shared_ptr<void> owner, const AudioSystem& parts,
                      std::function<bool()> answering = {});
  // False only while the application waits for any audio server to answer:
  // recording is then impossible, and the user is told so. A simulated
  // world always answers.
  static bool serverAnswers();

  // The choice made at start: the simulated world named by
  // QUORBEL_SIM_WORLD when it is set (an unreadable one gives the empty
  // world), else the first of the standard servers that answers. When none
  // does, the parts installed reach whichever answers first, tried again
  // after growing pauses in the background, and `serverAnswers` is false
  // until then. Returns what it installed, in words for the log; the
  // backend's own later lines go to `log`.
  static std::string chooseAtStart(std::function<void(const std::string&)> log = {});
  // The same over the given servers, tried in their order, tried again on
  // `tries` (which must outlive the search, or the next choice).
  static std::string chooseAtStart(const std::vector<AudioConnector>& connectors,
                                   Scheduler& tries,
                                   std::function<void(const std::string&)> log = {});
};

}  // namespace quorbel::platform
