#pragma once

#include <array>

#include <QColor>
#include <QIcon>
#include <QImage>

namespace quorbel::platform {

// The item's pictures are square, at these sizes in device pixels: the
// common tray icon size and its double; a panel scales the nearest one to
// its own icon size. Every animation frame carries all of them over the
// bus, so there are no more than these.
inline constexpr std::array<int, 2> statusBadgeSizes{22, 44};

// Panels come in every colour, and an item cannot learn which one it sits
// on. A template picture is therefore drawn as its marks in white across a
// rounded square of this colour, whose lightness sits between a dark panel's
// and a light one's: the square stands apart from both (about 3:1 against
// Adwaita's #353535 and #f6f5f4) and the white marks read on it (about 4:1).
QColor statusBadgeColour();

// `icon`'s picture at `size` × `size` device pixels: a template as white
// marks on the badge, thickened so that a wave drawn for a wide menu bar
// stays a line at 22 pixels; any other picture as it is, centred. A null
// icon gives a null image.
QImage statusBadge(const QIcon& icon, bool isTemplate, int size);

}  // namespace quorbel::platform
