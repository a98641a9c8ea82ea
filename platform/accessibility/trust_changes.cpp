#include "platform/accessibility/trust_changes.h"

#include <mutex>
#include <vector>

namespace quorbel::platform {

namespace {

struct Watcher {
  MainLoop* main;
  std::function<void()> changed;
};

struct Watchers {
  std::mutex mutex;
  std::vector<std::weak_ptr<Watcher>> all;
};

Watchers& watchers() {
  static Watchers* state = new Watchers();  // outlives every backend thread at exit
  return *state;
}

}  // namespace

TrustWatch watchAccessibilityTrust(MainLoop& main, std::function<void()> changed) {
  auto watcher = std::make_shared<Watcher>(Watcher{&main, std::move(changed)});
  Watchers& state = watchers();
  std::lock_guard lock(state.mutex);
  std::erase_if(state.all, [](const std::weak_ptr<Watcher>& w) { return w.expired(); });
  state.all.push_back(watcher);
  return watcher;
}

void accessibilityTrustMayHaveChanged() {
  std::vector<std::shared_ptr<Watcher>> live;
  {
    Watchers& state = watchers();
    std::lock_guard lock(state.mutex);
    for (const auto& w : state.all) {
      if (auto watcher = w.lock()) live.push_back(std::move(watcher));
    }
  }
  // Told on their loop, and only while they still watch then.
  for (const auto& watcher : live) {
    watcher->main->post([weak = std::weak_ptr<Watcher>(watcher)] {
      if (auto still = weak.lock()) still->changed();
    });
  }
}

}  // namespace quorbel::platform
