#pragma once

#include <functional>
#include <memory>

#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// Chooses the AT-SPI service away from the main thread: asking the session
// bus for the accessibility bus and its switch waits up to twice the bus
// timeout when the bus hangs, and the first window must not wait with it.
// `ready` gets the service, or null where no accessibility bus answers, on
// the main loop. Where it got null, the bus is looked for on until it comes
// (a session can start it after the programs it autostarts), and `ready`
// gets the service then. Dropping the start drops whatever comes after.
class AtspiStart {
 public:
  using Ready = std::function<void(std::shared_ptr<Accessibility>)>;

  AtspiStart(MainLoop& main, AtspiOptions options, Ready ready);
  ~AtspiStart();
  AtspiStart(const AtspiStart&) = delete;
  AtspiStart& operator=(const AtspiStart&) = delete;

  // On the main loop: runs `task` once `ready` has run, at once when it has.
  // What asks whether this process may read others waits here, so it is
  // not told "no" only because the answer is still on its way.
  void whenChosen(Task task);
  bool chosen() const;
  // On the main loop: whether an accessibility bus was found; false until
  // the choice, and while the bus is still looked for.
  bool found() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorbel::platform
