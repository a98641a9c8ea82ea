#pragma once

#include <string_view>

#include <QIcon>

namespace quorbel::platform {

// The freedesktop icon name for one of the menu's symbol names; empty when
// the table has none.
std::string_view freedesktopIconName(std::string_view symbol);
// The icon theme's picture for a symbol; a null icon (no picture) when the
// symbol is unknown or the theme lacks it.
QIcon symbolImage(std::string_view symbol);

}  // namespace quorbel::platform
