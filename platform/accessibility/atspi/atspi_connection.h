#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/runloop/clock.h"

namespace quorbel::platform::atspi {

// A private connection to the bus at the address, joined (its greeting
// answered) by the deadline; null when it cannot be by then.
DBusConnection* joinBus(const std::string& address, std::chrono::steady_clock::time_point deadline);

// The AT-SPI service's own connection to the accessibility bus.
//
// The bus can go away under a running desktop (its launcher restarted, an
// update) and come back at a new address; applications started afterwards
// join only the new one. libatspi cannot follow: it keeps the connection made
// at atspi_init(), and with Debian's at-spi2-core 2.46 atspi_exit() followed
// by atspi_init() leaves the library's table of applications holding the old
// bus's objects under names the new bus hands out again (the registry's
// included), so every read then fails with "The application no longer
// exists". So the service speaks the AT-SPI protocol over a private libdbus
// connection of its own, dropped and opened afresh when the bus goes.
//
// Not thread-safe: used under the service's lock. `usable` alone may be read
// from any thread.
class A11yConnection {
 public:
  // Where to find the bus, asked within that many milliseconds: by
  // default, asking the session bus's launcher.
  using Locate = std::function<std::optional<std::string>(int timeoutMs)>;

  A11yConnection(const Clock& clock, Locate locate);
  ~A11yConnection();
  A11yConnection(const A11yConnection&) = delete;
  A11yConnection& operator=(const A11yConnection&) = delete;

  // The connection, once what arrived on it unasked is thrown away; opened
  // afresh when there is none or the bus dropped the last one, at most once
  // a second, the bus looked for and joined by the deadline. Null while the
  // bus cannot be reached.
  DBusConnection* current(std::chrono::steady_clock::time_point deadline);
  // Counts the connections opened: what was read on an earlier one means
  // nothing on this one.
  std::uint64_t generation() const { return generation_; }
  // Where the current connection was made.
  const std::string& address() const { return address_; }
  // Whether the last look found a connection up.
  bool usable() const { return usable_.load(); }
  // The next `current` that finds no connection looks for the bus at once,
  // within the pause too: the launcher said it is (back) there.
  void lookAgainNow() { triedAt_.reset(); }

 private:
  void drop();

  const Clock& clock_;
  Locate locate_;
  DBusConnection* connection_ = nullptr;
  std::uint64_t generation_ = 0;
  std::string address_;
  std::optional<double> triedAt_;
  std::atomic<bool> usable_{false};
};

}  // namespace quorbel::platform::atspi
