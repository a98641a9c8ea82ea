#include "desktop/shell/holder_scan.h"

#include <optional>

#include "desktop/capture/audio_device_queries.h"
#include "platform/audio/audio_hal.h"
#include "quorbel/qor.h"

namespace quorbel {

namespace {

bool flag(const platform::AudioHal& hal, platform::AudioObjectID object, std::uint32_t selector) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  const platform::PropertyAddress address{selector, platform::scope::global, platform::kElementMain};
  return hal.getPropertyData(object, address, size, &value) == platform::status::ok && value == 1;
}

}  // namespace

HolderScan scanMicHolders(const platform::AudioHal& hal, std::int32_t excluding,
                          const std::function<capture::AppChoice(const std::string&)>& choiceOf) {
  HolderScan scan;
  std::optional<ShellHolder> first;
  for (const std::uint32_t object : audioPropertyArray<std::uint32_t>(
           hal, platform::kAudioSystemObject, platform::selector::processes, platform::scope::global)) {
    if (!flag(hal, object, platform::selector::processIsRunningInput)) continue;
    std::int32_t pid = 0;
    std::uint32_t size = sizeof(pid);
    if (hal.getPropertyData(object, {platform::selector::processPID, platform::scope::global,
                                     platform::kElementMain},
                            size, &pid) != platform::status::ok ||
        pid == excluding) {
      continue;
    }
    const auto bundle = audioStringProperty(hal, object, platform::selector::processBundleID,
                                            platform::scope::global);
    ShellHolder holder{{object, pid, bundle.value_or("")}, {}};
    holder.name = bundle && !bundle->empty() ? *bundle : "pid:" + std::to_string(pid);
    const capture::AppChoice choice = choiceOf ? choiceOf(holder.name) : capture::AppChoice::unasked;
    if (qor_app_kind_with_choice(holder.name.c_str(), capture::ffiValue(choice)) == 2) {
      if (!scan.denied) scan.denied = holder;
      continue;
    }
    if (!first) first = holder;
    if (!scan.candidate && flag(hal, object, platform::selector::processIsRunningOutput)) {
      scan.candidate = holder;
    }
  }
  if (!scan.candidate) scan.candidate = first;
  return scan;
}

}  // namespace quorbel
