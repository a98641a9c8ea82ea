#include "platform/audio/audio_hal.h"

#include "platform/ids/uuid_text.h"

namespace quorbel::platform {


TapDescription TapDescription::stereoGlobalExcluding(std::vector<AudioObjectID> processes) {
  TapDescription d;
  d.exclusive = true;
  d.processes = std::move(processes);
  d.uuid = newUuidText();
  return d;
}

TapDescription TapDescription::stereoMixdownOf(std::vector<AudioObjectID> processes) {
  TapDescription d;
  d.exclusive = false;
  d.processes = std::move(processes);
  d.uuid = newUuidText();
  return d;
}

}  // namespace quorbel::platform
