#pragma once

#include <cstddef>
#include <map>
#include <utility>

#include <QColor>
#include <QIcon>

#include "platform/statusitem/dbus_wire_types.h"

namespace quorbel::platform {

// The item's pictures in the form a panel reads them, made once per icon:
// a template picture is tinted, every size the icon holds is encoded as it
// is (panels scale), and the result is kept, so that an animation that
// cycles through its frames converts each frame once.
class StatusIconCache {
 public:
  // Kept icons at most; the animation's frames in all their styles fit.
  static constexpr std::size_t limit = 200;

  // The panel's pictures of `icon`; template pictures take `tint`'s colour
  // and keep their alpha. A null icon has none.
  StatusIconPixmaps pixmaps(const QIcon& icon, bool isTemplate, const QColor& tint);

  std::size_t size() const { return encoded_.size(); }
  // Icons converted so far (kept ones are not converted again).
  int conversions() const { return conversions_; }

  // One icon's pictures, tinted or not; no cache.
  static StatusIconPixmaps encode(const QIcon& icon, const QColor* tint);

 private:
  std::map<std::pair<qint64, bool>, StatusIconPixmaps> encoded_;
  QColor tint_;
  int conversions_ = 0;
};

}  // namespace quorbel::platform
