#include "capture_core/mic_pickers.h"

namespace quorbel::capture {

std::optional<MicCandidate> pickOwnerMic(const std::vector<MicCandidate>& running) {
  std::optional<MicCandidate> firstVirtual;
  for (const auto& c : running) {
    if (c.isPhone) continue;
    if (!c.isVirtual) return c;
    if (!firstVirtual) firstVirtual = c;
  }
  return firstVirtual;
}

std::optional<std::uint32_t> pickFallbackMic(const std::optional<MicCandidate>& systemDefault,
                                             const std::vector<MicCandidate>& inputs) {
  if (systemDefault && !systemDefault->isPhone && !systemDefault->isSilent) {
    return systemDefault->id;
  }
  std::optional<std::uint32_t> firstVirtual;
  for (const auto& c : inputs) {
    if (c.isPhone || c.isSilent) continue;
    if (!c.isVirtual) return c.id;
    if (!firstVirtual) firstVirtual = c.id;
  }
  return firstVirtual;
}

}  // namespace quorbel::capture
