#include "platform/accessibility/atspi/atspi_start.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/accessibility/atspi/a11y_bus_watch.h"

namespace quorbel::platform {

struct AtspiStart::State {
  std::mutex mutex;
  bool alive = true;  // under the mutex: the start still wants the result
  MainLoop* main = nullptr;
  Ready ready;
  // On the main loop only.
  bool chosen = false;
  bool found = false;
  std::vector<Task> waiting;

  // Hands the service to the main loop; false once the start is dropped.
  static bool hand(const std::shared_ptr<State>& state, std::shared_ptr<Accessibility> service) {
    std::lock_guard lock(state->mutex);
    if (!state->alive) return false;
    state->main->post([state, service = std::move(service)]() mutable {
      {
        std::lock_guard alive(state->mutex);
        if (!state->alive) return;
      }
      state->found = state->found || service != nullptr;
      if (state->ready) state->ready(std::move(service));
      state->chosen = true;
      for (Task& task : std::exchange(state->waiting, {})) task();
    });
    return true;
  }

  bool wanted() {
    std::lock_guard lock(mutex);
    return alive;
  }
};

namespace {

constexpr double longestSearchPause = 60.0;

}  // namespace

AtspiStart::AtspiStart(MainLoop& main, AtspiOptions options, Ready ready) : state_(std::make_shared<State>()) {
  state_->main = &main;
  state_->ready = std::move(ready);
  // Detached: a bus that hangs must not hold the quit either. The thread
  // keeps the state alive and posts only while the start does; a search
  // still waiting when the start is dropped ends at its next look.
  std::thread([state = state_, options = std::move(options)]() mutable {
    std::shared_ptr<Accessibility> service = makeAtspiAccessibility(options);
    if (service) {
      State::hand(state, std::move(service));
      return;
    }
    // Watching before "none" is told: a launcher that comes right after is not missed.
    A11yBusOwnerWatch launcher(options.busTimeoutMs);
    if (!State::hand(state, nullptr)) return;
    double pause = options.busSearchPause;
    while (state->wanted()) {
      launcher.waitForOwner(static_cast<int>(pause * 1000.0));
      if (!state->wanted()) return;
      if ((service = makeAtspiAccessibility(options))) {
        State::hand(state, std::move(service));
        return;
      }
      pause = std::min(2 * pause, longestSearchPause);
    }
  }).detach();
}

AtspiStart::~AtspiStart() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

void AtspiStart::whenChosen(Task task) {
  if (state_->chosen) {
    task();
  } else {
    state_->waiting.push_back(std::move(task));
  }
}

bool AtspiStart::chosen() const { return state_->chosen; }

bool AtspiStart::found() const { return state_->found; }

}  // namespace quorbel::platform
