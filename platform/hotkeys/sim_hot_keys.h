#pragma once

#include <map>
#include <set>
#include <utility>

#include "platform/hotkeys/hot_keys.h"

namespace quorbel::platform {

// Hot keys without a keyboard: tests say which combinations are taken and
// press keys by id.
class SimHotKeys final : public HotKeyService {
 public:
  std::set<std::pair<std::uint32_t, std::uint32_t>> taken;  // (key code, modifiers)
  std::vector<std::uint32_t> grabbed;                       // ids, in order
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> combinations;  // id → (key code, modifiers)
  bool withdrawn = false;  // the desktop took the keys back after granting them

  int grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) override {
    if (taken.contains({keyCode, modifiers})) return hotKeyTaken;
    grabbed.push_back(id);
    combinations[id] = {keyCode, modifiers};
    return 0;
  }
  void setPressed(Pressed pressed) override { pressed_ = std::move(pressed); }
  bool live() const override { return !withdrawn; }

  // A press of a grabbed key reaches the handler; others go nowhere.
  void press(std::uint32_t id) {
    for (std::uint32_t g : grabbed) {
      if (g == id && pressed_) {
        pressed_(id);
        return;
      }
    }
  }

 private:
  Pressed pressed_;
};

}  // namespace quorbel::platform
