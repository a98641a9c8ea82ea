#include "platform/accessibility/atspi/a11y_bus_watch.h"

#include <gio/gio.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/atspi/atspi_connection.h"
#include "platform/accessibility/atspi/atspi_messages.h"

namespace quorbel::platform {

using atspi::msLeft;

A11yBusOwnerWatch::A11yBusOwnerWatch(int timeoutMs) {
  // The session bus's address as GLib finds it (the environment, else the
  // user's bus in the runtime folder).
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bus_ = atspi::joinBus(address, deadline);
  g_free(address);
  if (bus_ == nullptr) return;
  // Awaited, so that an owner that comes after the watch is made is told;
  // a rule the bus refuses only leaves the waits to run out.
  DBusMessage* match =
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
  if (match == nullptr) return;
  const char* rule =
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='org.a11y.Bus'";
  dbus_message_append_args(match, DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID);
  std::vector<DBusMessage*> one;
  one.push_back(match);
  for (DBusMessage* reply : atspi::exchange(bus_, std::move(one), deadline)) {
    if (reply != nullptr) dbus_message_unref(reply);
  }
}

A11yBusOwnerWatch::~A11yBusOwnerWatch() {
  if (bus_ == nullptr) return;
  dbus_connection_close(bus_);
  dbus_connection_unref(bus_);
}

bool A11yBusOwnerWatch::waitForOwner(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (msLeft(deadline) > 0) {
    if (bus_ == nullptr || dbus_connection_read_write(bus_, msLeft(deadline)) == FALSE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(msLeft(deadline)));
      return false;
    }
    bool owned = false;
    while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
      const char* name = nullptr;
      const char* was = nullptr;
      const char* now = nullptr;
      if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
          dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &was,
                                DBUS_TYPE_STRING, &now, DBUS_TYPE_INVALID) != FALSE &&
          std::strcmp(name, "org.a11y.Bus") == 0 && now[0] != '\0') {
        owned = true;
      }
      dbus_message_unref(message);
    }
    if (owned) return true;
  }
  return false;
}

}  // namespace quorbel::platform
