#include "platform/statusitem/status_symbols.h"

#include <array>
#include <map>
#include <mutex>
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
  // A theme lookup searches the theme's folders and those it inherits, tens
  // to hundreds of milliseconds each on a busy machine, and the menu is
  // rebuilt with every change of state: each name is looked up once per
  // theme, a missing picture included.
  struct Kept {
    std::mutex lock;
    QString theme;
    std::map<std::string_view, QIcon> icons;
  };
  static Kept kept;
  const QString theme = QIcon::themeName();
  std::lock_guard guard(kept.lock);
  if (theme != kept.theme) {
    kept.icons.clear();
    kept.theme = theme;
  }
  if (const auto found = kept.icons.find(themed); found != kept.icons.end()) return found->second;
  QIcon icon = QIcon::fromTheme(QString::fromUtf8(themed.data(), static_cast<qsizetype>(themed.size())));
  kept.icons.emplace(themed, icon);
  return icon;
}

}  // namespace quorbel::platform
