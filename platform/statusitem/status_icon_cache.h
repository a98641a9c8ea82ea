#pragma once

#include <cstddef>
#include <map>
#include <utility>

#include <QIcon>

#include "platform/statusitem/dbus_wire_types.h"

namespace quorbel::platform {

// The item's pictures in the form a panel reads them, made once per icon:
// square at each of statusBadgeSizes (a template drawn on its badge), and
// kept, so that an animation that cycles through its frames converts each
// frame once.
class StatusIconCache {
 public:
  // Kept icons at most; the animation's frames in all their styles fit.
  static constexpr std::size_t limit = 200;

  // The panel's pictures of `icon`. A null icon has none.
  StatusIconPixmaps pixmaps(const QIcon& icon, bool isTemplate);

  std::size_t size() const { return encoded_.size(); }
  // Icons converted so far (kept ones are not converted again).
  int conversions() const { return conversions_; }

  // One icon's pictures; no cache.
  static StatusIconPixmaps encode(const QIcon& icon, bool isTemplate);

 private:
  std::map<std::pair<qint64, bool>, StatusIconPixmaps> encoded_;
  int conversions_ = 0;
};

}  // namespace quorbel::platform
