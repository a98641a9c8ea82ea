#include "platform/accessibility/atspi/atspi_start.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorbel::platform {

struct AtspiStart::State {
  std::mutex mutex;
  bool alive = true;  // under the mutex: the start still wants the result
  MainLoop* main = nullptr;
  Ready ready;
  // On the main loop only.
  bool chosen = false;
  std::vector<Task> waiting;
};

AtspiStart::AtspiStart(MainLoop& main, AtspiOptions options, Ready ready) : state_(std::make_shared<State>()) {
  state_->main = &main;
  state_->ready = std::move(ready);
  // Detached: a bus that hangs must not hold the quit either. The thread
  // keeps the state alive and posts only while the start does.
  std::thread([state = state_, options = std::move(options)]() mutable {
    std::shared_ptr<Accessibility> service = makeAtspiAccessibility(std::move(options));
    std::lock_guard lock(state->mutex);
    if (!state->alive) return;
    state->main->post([state, service = std::move(service)]() mutable {
      {
        std::lock_guard alive(state->mutex);
        if (!state->alive) return;
      }
      if (state->ready) state->ready(std::move(service));
      state->chosen = true;
      for (Task& task : std::exchange(state->waiting, {})) task();
    });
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

}  // namespace quorbel::platform
