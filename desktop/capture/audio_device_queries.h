#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture_core/mic_pickers.h"
#include "platform/audio/audio_hal.h"
#include "platform/audio/lid_state.h"

// Reads of the audio server's devices. None of them throws: every failure
// gives an empty, zero, absent or false answer. The forms without a HAL ask
// the audio system chosen at start.
namespace quorbel {

using platform::AudioHal;
using platform::AudioObjectID;

struct AudioDevice {
  AudioObjectID id = 0;
  std::string name;
  bool operator==(const AudioDevice&) const = default;
};

std::optional<std::string> audioStringProperty(const AudioHal& hal, AudioObjectID object,
                                               std::uint32_t selector, std::uint32_t scope);

// An array-valued property at element 0; empty on any failure.
template <class T>
std::vector<T> audioPropertyArray(const AudioHal& hal, AudioObjectID object,
                                  std::uint32_t selector, std::uint32_t scope) {
  const platform::PropertyAddress address{selector, scope, platform::kElementMain};
  std::uint32_t size = 0;
  if (hal.getPropertyDataSize(object, address, size) != platform::status::ok || size == 0) {
    return {};
  }
  std::vector<std::byte> bytes(size);
  if (hal.getPropertyData(object, address, size, bytes.data()) != platform::status::ok ||
      size < sizeof(T)) {
    return {};
  }
  std::vector<T> out(size / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The 32-bit form the process list and a process's devices are read with.
std::vector<std::uint32_t> audioPropertyArray(AudioObjectID object, std::uint32_t selector,
                                              std::uint32_t scope);

int audioInputChannels(const AudioHal& hal, AudioObjectID device);
std::vector<AudioDevice> audioInputDevices(const AudioHal& hal);
std::vector<AudioDevice> audioOutputDevices(const AudioHal& hal);
bool isContinuityMic(const AudioHal& hal, AudioObjectID device);
std::vector<int> audioAvailableRates(const AudioHal& hal, AudioObjectID device);
bool lidClosed(const platform::LidState& lid);

// How the microphone choice sees one input device.
capture::MicCandidate micCandidate(const AudioHal& hal, AudioObjectID device, bool lidClosed);

std::optional<std::string> audioStringProperty(AudioObjectID object, std::uint32_t selector,
                                               std::uint32_t scope);
int audioInputChannels(AudioObjectID device);
std::vector<AudioDevice> audioInputDevices();
std::vector<AudioDevice> audioOutputDevices();
bool isContinuityMic(AudioObjectID device);
std::vector<int> audioAvailableRates(AudioObjectID device);
bool lidClosed();
capture::MicCandidate micCandidate(AudioObjectID device, bool lidClosed);

}  // namespace quorbel
