#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/accessibility/accessibility.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// The accessibility service over the desktop's AT-SPI bus (libatspi), or
// null when no accessibility bus answers on the session bus. Waits for the
// session bus: the application chooses it off the main thread (atspi_start.h). Applications
// are found by pid among the desktop's children; roles and states are
// mapped onto the attribute names the logic reads (see atspi_roles.h).
struct AtspiOptions {
  // A window's tab strips and tool bars, and a tool bar's text fields, are
  // found with one Collection query where the application offers it.
  bool collections = true;
  // The role, name, description and states of every listed element are
  // asked for together, in one exchange with the application per list.
  bool readAhead = true;
  // A Chromium-family browser's tab tree is switched on the first time its
  // application is seen (see `atspiWakeCount`).
  bool wakeBrowsers = true;
  // Which applications on the bus (by pid) are browsers to switch on as
  // soon as they join it, so that a busy browser has its tree built before
  // a call needs it; looked for (see `watchQueue`) as the registry tells
  // of each application it takes in, while the desktop's switch is on.
  // None when empty.
  std::function<bool(std::int32_t pid)> watchForBrowsers;
  // Beside the registry's word, the desktop's applications are also looked
  // through this often: a join told while the bus was being joined again
  // is found by it.
  double watchSweepSeconds = 60.0;
  // How long the session bus is given to tell the accessibility bus, and
  // again to tell its switch.
  int busTimeoutMs = 3000;
  // While no accessibility bus answers at start (see AtspiStart): the
  // pause before it is looked for again, doubled after each miss up to a
  // minute. Its launcher taking its name on the session bus makes the next
  // look come at once.
  double busSearchPause = 2.0;
  // Paces the service's retries (the bus looked for again, a silent browser
  // asked again); the system's uptime when null.
  const Clock* clock = nullptr;
  // Where the look for browsers runs; a thread of the service's own when
  // null.
  std::shared_ptr<SerialQueue> watchQueue;
};
std::shared_ptr<Accessibility> makeAtspiAccessibility(AtspiOptions options = {});

// How many libatspi calls that may go to the bus an AT-SPI service made so
// far (some are answered from the library's cache); 0 for another service.
std::uint64_t atspiCallCount(const Accessibility& service);
// How many browser instances an AT-SPI service asked to build their tab
// tree; 0 for another service.
std::uint64_t atspiWakeCount(const Accessibility& service);
// Ends an AT-SPI service's watch for browsers joining the bus, waiting for a
// look in progress; nothing for another service. The service itself lives on
// (it is installed for the life of the process), so a quitting application
// stops the watch before its exit handlers take down what the watch reads.
void stopAtspiWatch(Accessibility& service);

}  // namespace quorbel::platform
