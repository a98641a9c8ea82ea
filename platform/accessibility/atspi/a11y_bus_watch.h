#pragma once

#include <dbus/dbus.h>

namespace quorbel::platform {

// Tells when the desktop's accessibility bus launcher (org.a11y.Bus) takes
// its name on the session bus, as it does when a session starts it after
// the programs it autostarts: the bus's address can be asked for from then
// on. A connection of its own to the session bus, read only while waiting.
class A11yBusOwnerWatch {
 public:
  // Joins the session bus within the timeout; without one, every wait
  // simply runs out.
  explicit A11yBusOwnerWatch(int timeoutMs);
  ~A11yBusOwnerWatch();
  A11yBusOwnerWatch(const A11yBusOwnerWatch&) = delete;
  A11yBusOwnerWatch& operator=(const A11yBusOwnerWatch&) = delete;

  // Waits at most `ms` for the name to get an owner; whether it did.
  bool waitForOwner(int ms);

 private:
  DBusConnection* bus_ = nullptr;
};

}  // namespace quorbel::platform
