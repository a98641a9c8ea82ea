#pragma once

#include <string>

#include <QIcon>
#include <QImage>

#include "platform/workspace/install_layout.h"

namespace quorbel::views {

// The application's own icon: the wave mark in white on a rounded blue
// square. One geometry gives both forms: the scalable picture the desktop
// finds in the icon theme (windows' title bars, the notification server,
// launchers), and the images the application draws itself.
struct AppIcon {
  // The icon's name in the theme, as desktop entries and notifications
  // give it.
  static constexpr const char* themeName = platform::kApplicationId;
  // The side of the design square, in SVG user units.
  static constexpr int designSize = 256;

  static std::string svg();
  // The icon drawn `size` × `size` pixels, transparent around the square.
  static QImage image(int size);
  // The icon at the sizes a desktop asks for.
  static QIcon icon();
};

}  // namespace quorbel::views
