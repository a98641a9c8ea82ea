#include "platform/hotkeys/hot_keys.h"


namespace quorbel::platform {

HotKeyManager::HotKeyManager(HotKeyService& service, Failure onFailure)
    : service_(service), onFailure_(std::move(onFailure)) {
  service_.setPressed([this](std::uint32_t id) { pressed(id); });
}

HotKeyManager::~HotKeyManager() { service_.setPressed({}); }

void HotKeyManager::registerHotKey(std::uint32_t id, std::uint32_t keyCode,
                                   std::uint32_t modifiers, Action action) {
  actions_[id] = std::move(action);
  const int status = service_.grab(id, keyCode, modifiers);
  if (status != 0 && onFailure_) onFailure_(id, keyCode, status);
  refs_.push_back(status == 0 ? std::optional<std::uint32_t>(id) : std::nullopt);
}

bool HotKeyManager::firing() const { return !triggers().empty(); }

HotKeyTriggers HotKeyManager::triggers() const {
  HotKeyTriggers out;
  for (const auto& ref : refs_) {
    if (!ref) continue;
    if (auto trigger = service_.trigger(*ref)) out[*ref] = std::move(*trigger);
  }
  return out;
}

void HotKeyManager::pressed(std::uint32_t id) {
  auto it = actions_.find(id);
  if (it != actions_.end() && it->second) it->second();
}

}  // namespace quorbel::platform
