#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quorbel::capture {

struct MicCandidate {
  std::uint32_t id = 0;
  bool isVirtual = false;  // a virtual or aggregate device
  bool isPhone = false;    // a phone's microphone nearby
  bool isSilent = false;   // known to hear nothing (a closed laptop's built-in one)

  bool operator==(const MicCandidate&) const = default;
};

// The running input the call already uses: never a phone, a real device
// before a virtual one.
std::optional<MicCandidate> pickOwnerMic(const std::vector<MicCandidate>& running);

// The system default unless it is a phone or silent; else the first real
// input, else the first virtual one.
std::optional<std::uint32_t> pickFallbackMic(const std::optional<MicCandidate>& systemDefault,
                                             const std::vector<MicCandidate>& inputs);

}  // namespace quorbel::capture
