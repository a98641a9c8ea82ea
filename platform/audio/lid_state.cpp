#include "platform/audio/lid_state.h"

#include <fstream>
#include <string>

namespace quorbel::platform {

AcpiLidState::AcpiLidState(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<bool> AcpiLidState::clamshellClosed() const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
    std::ifstream in(entry.path() / "state");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    if (line.find("closed") != std::string::npos) return true;
    if (line.find("open") != std::string::npos) return false;
  }
  return std::nullopt;
}

}  // namespace quorbel::platform
