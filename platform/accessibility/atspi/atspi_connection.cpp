#include "platform/accessibility/atspi/atspi_connection.h"

#include <utility>
#include <vector>

#include "platform/accessibility/atspi/atspi_messages.h"

namespace quorbel::platform::atspi {
namespace {

// A bus that just went away is not looked for again more often than this.
constexpr double reconnectPause = 1.0;

// Joins the bus by the deadline. dbus_bus_register waits for the bus's
// greeting without a bound of ours (25 s by default); a bus daemon that
// is stopped or swapping would hold the service that long. So the Hello is
// sent here, awaited by the deadline, and its name handed to libdbus as
// dbus_bus_register would.
bool registerBy(DBusConnection* connection, Deadline deadline) {
  DBusMessage* hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (hello == nullptr) return false;
  std::vector<DBusMessage*> one;
  one.push_back(hello);
  DBusMessage* reply = askTogether(connection, std::move(one), deadline).front();
  if (reply == nullptr) return false;
  const char* name = nullptr;
  const bool named = dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) != FALSE &&
                     dbus_bus_set_unique_name(connection, name) != FALSE;
  dbus_message_unref(reply);
  return named;
}

}  // namespace

DBusConnection* joinBus(const std::string& address, Deadline deadline) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (connection == nullptr) {
    dbus_error_free(&error);
    return nullptr;
  }
  // A bus that goes away must not take the application with it.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  if (!registerBy(connection, deadline)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return nullptr;
  }
  return connection;
}

A11yConnection::A11yConnection(const Clock& clock, Locate locate) : clock_(clock), locate_(std::move(locate)) {}

A11yConnection::~A11yConnection() { drop(); }

void A11yConnection::drop() {
  if (connection_ == nullptr) return;
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
  connection_ = nullptr;
  usable_.store(false);
}

DBusConnection* A11yConnection::current(std::chrono::steady_clock::time_point deadline) {
  if (connection_ != nullptr) {
    // Reading what is waiting is how a closed socket is noticed. Nothing of
    // ours is awaited between calls, so all that waits is unasked (the bus's
    // greeting, signals sent to everyone) and is thrown away.
    dbus_connection_read_write(connection_, 0);
    while (DBusMessage* message = dbus_connection_pop_message(connection_)) dbus_message_unref(message);
    if (dbus_connection_get_is_connected(connection_) != FALSE) return connection_;
    drop();
  }
  const int left = msLeft(deadline);
  if (left <= 0) return nullptr;
  const double now = clock_.uptime();
  if (triedAt_ && now - *triedAt_ < reconnectPause) return nullptr;
  triedAt_ = now;
  const std::optional<std::string> address = locate_ ? locate_(left) : std::nullopt;
  if (!address) return nullptr;
  connection_ = joinBus(*address, deadline);
  if (connection_ == nullptr) return nullptr;
  ++generation_;
  address_ = *address;
  usable_.store(true);
  return connection_;
}

}  // namespace quorbel::platform::atspi
