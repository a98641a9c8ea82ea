#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/capture/audio_process.h"
#include "platform/audio/audio_hal.h"

namespace quorbel {

// The audio server's processes in the order it lists them; every call reads
// afresh. A pid the server cannot tell is -1, a bundle identifier it cannot
// tell is empty. An empty list from a server that answers is warned about
// once per process lifetime; while none answers, nothing is.
std::vector<AudioProcess> listAudioProcesses(const platform::AudioHal& hal);
std::vector<AudioProcess> listAudioProcesses();

// A decimal query (optional sign, digits, no overflow) finds that pid and
// nothing else; any other query the first bundle identifier containing it,
// in any case.
std::optional<AudioProcess> findAudioProcess(const platform::AudioHal& hal, const std::string& query);
std::optional<AudioProcess> findAudioProcess(const std::string& query);

// A 32-bit scalar property at element 0; nothing on any failure.
std::optional<std::uint32_t> audioUInt32Property(const platform::AudioHal& hal,
                                                 platform::AudioObjectID object,
                                                 std::uint32_t selector, std::uint32_t scope);

}  // namespace quorbel
