#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture_core/app_choice.h"
#include "desktop/capture/audio_process.h"
#include "desktop/detection/desktop_facts.h"

namespace quorbel {

// The decision core's role codes of an application under the user's choice.
enum class AppRole : std::int32_t { other = 0, call = 1, notCall = 2, messenger = 3 };

// 0...3 give their role; anything else nothing.
std::optional<AppRole> appRoleFromRaw(std::int32_t raw);

struct MicHolder {
  AudioProcess proc;
  std::string name;  // the name the decision core knows the process by
  bool operator==(const MicHolder&) const = default;
};

// One microphone scan: the holder to feed to the core, and the first holder
// that is never a call.
struct MicHolders {
  std::optional<MicHolder> candidate;
  std::optional<MicHolder> denied;
  bool operator==(const MicHolders&) const = default;
};

// Who holds the microphone, read afresh from the audio server at every call.
// Safe from any thread: it keeps no state of its own.
struct MicMonitor {
  // The user's stored choice for an application name; unasked when empty.
  std::function<capture::AppChoice(const std::string&)> choices;
  DesktopFacts facts;

  // The input-running processes other than `excluding`: the first role-2
  // holder is denied; of the others the first that also plays wins, else the
  // first in the server's order.
  MicHolders currentMicHolders(std::int32_t excluding) const;
  // Names of the processes whose input devices include a phone's microphone,
  // in the server's order (no input-running test, no exclusion).
  std::vector<std::string> phoneMicHolders() const;

  // The core's role for a name under a choice; an unknown code is `other`.
  static AppRole role(const std::string& name, capture::AppChoice choice);
  static std::int32_t rawRole(const std::string& name, capture::AppChoice choice);

  // The holder name: a WebKit helper's responsible application's bundle
  // identifier, else the bundle identifier, else the executable's file name,
  // else "pid:" and the pid.
  std::string holderName(const AudioProcess& proc) const;

 private:
  std::optional<std::string> webKitOwnerBundle(std::int32_t pid) const;
  std::string executableName(std::int32_t pid) const;
};

}  // namespace quorbel
