#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/audio_types.h"

namespace quorbel {

// A process as the audio server lists it.
struct AudioProcess {
  platform::AudioObjectID id = 0;  // the server's process object
  std::int32_t pid = 0;
  std::string bundleID;

  bool operator==(const AudioProcess&) const = default;
};

}  // namespace quorbel
