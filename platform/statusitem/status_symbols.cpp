#include "platform/statusitem/status_symbols.h"

#include <array>
#include <utility>

namespace quorbel::platform {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> symbols{{
    {"exclamationmark.triangle", "dialog-warning"},
    {"lock.trianglebadge.exclamationmark", "dialog-password"},
    {"checkmark.circle", "emblem-default"},
    {"info.circle", "dialog-information"},
    {"arrow.up.circle", "go-up"},
    {"clock", "appointment-soon"},
    {"person.crop.circle", "avatar-default"},
    {"safari", "web-browser"},
    {"folder", "folder"},
    {"gearshape", "preferences-system"},
    {"power", "application-exit"},
}};

}  // namespace

std::string_view freedesktopIconName(std::string_view symbol) {
  for (const auto& [name, themed] : symbols) {
    if (name == symbol) return themed;
  }
  return {};
}

QIcon symbolImage(std::string_view symbol) {
  const std::string_view themed = freedesktopIconName(symbol);
  if (themed.empty()) return {};
  return QIcon::fromTheme(QString::fromUtf8(themed.data(), static_cast<qsizetype>(themed.size())));
}

}  // namespace quorbel::platform
