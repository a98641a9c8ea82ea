#include "platform/accessibility/atspi/atspi_connection.h"

#include <utility>

namespace quorbel::platform::atspi {
namespace {

// A bus that just went away is not looked for again more often than this.
constexpr double reconnectPause = 1.0;

DBusConnection* openBus(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (connection == nullptr) {
    dbus_error_free(&error);
    return nullptr;
  }
  // A bus that goes away must not take the application with it.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  if (dbus_bus_register(connection, &error) == FALSE) {
    dbus_error_free(&error);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return nullptr;
  }
  return connection;
}

}  // namespace

A11yConnection::A11yConnection(const Clock& clock, Locate locate) : clock_(clock), locate_(std::move(locate)) {}

A11yConnection::~A11yConnection() { drop(); }

void A11yConnection::drop() {
  if (connection_ == nullptr) return;
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
  connection_ = nullptr;
  usable_.store(false);
}

DBusConnection* A11yConnection::current() {
  if (connection_ != nullptr) {
    // Reading what is waiting is how a closed socket is noticed. Nothing of
    // ours is awaited between calls, so all that waits is unasked (the bus's
    // greeting, signals sent to everyone) and is thrown away.
    dbus_connection_read_write(connection_, 0);
    while (DBusMessage* message = dbus_connection_pop_message(connection_)) dbus_message_unref(message);
    if (dbus_connection_get_is_connected(connection_) != FALSE) return connection_;
    drop();
  }
  const double now = clock_.uptime();
  if (triedAt_ && now - *triedAt_ < reconnectPause) return nullptr;
  triedAt_ = now;
  const std::optional<std::string> address = locate_ ? locate_() : std::nullopt;
  if (!address) return nullptr;
  connection_ = openBus(*address);
  if (connection_ == nullptr) return nullptr;
  ++generation_;
  usable_.store(true);
  return connection_;
}

}  // namespace quorbel::platform::atspi
