#include "platform/audio/audio_hal.h"

#include <uuid/uuid.h>

namespace quorbel::platform {

namespace {
std::string newUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_upper(raw, text);
  return text;
}
}  // namespace

TapDescription TapDescription::stereoGlobalExcluding(std::vector<AudioObjectID> processes) {
  TapDescription d;
  d.exclusive = true;
  d.processes = std::move(processes);
  d.uuid = newUUID();
  return d;
}

TapDescription TapDescription::stereoMixdownOf(std::vector<AudioObjectID> processes) {
  TapDescription d;
  d.exclusive = false;
  d.processes = std::move(processes);
  d.uuid = newUUID();
  return d;
}

}  // namespace quorbel::platform
