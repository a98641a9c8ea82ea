#include "platform/accessibility/atspi/registry_signals.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "platform/accessibility/atspi/atspi_connection.h"
#include "platform/accessibility/atspi/atspi_element.h"

namespace quorbel::platform::atspi {
namespace {

constexpr const char* kJoinRule =
    "type='signal',sender='org.a11y.atspi.Registry',interface='org.a11y.atspi.Event.Object',"
    "member='ChildrenChanged',path='/org/a11y/atspi/accessible/root'";
// Joining the bus is given this long: the service's own reads are not held
// by it, they run on another connection.
constexpr auto kJoinTime = std::chrono::seconds(3);

// ChildrenChanged of the desktop's root whose detail begins with "add":
// the application's bus name, from (detail, index, 0, v(so), a{sv}).
std::optional<std::string> joinTold(DBusMessage* message) {
  if (dbus_message_is_signal(message, "org.a11y.atspi.Event.Object", "ChildrenChanged") == FALSE) return {};
  const char* path = dbus_message_get_path(message);
  if (path == nullptr || std::strcmp(path, rootPath) != 0) return {};
  DBusMessageIter it;
  if (dbus_message_iter_init(message, &it) == FALSE || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) {
    return {};
  }
  const char* detail = nullptr;
  dbus_message_iter_get_basic(&it, &detail);
  if (detail == nullptr || std::strncmp(detail, "add", 3) != 0) return {};
  std::string application;
  for (int skip = 0; skip < 3 && dbus_message_iter_next(&it) != FALSE; ++skip) {
  }
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    DBusMessageIter variant;
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRUCT) {
      DBusMessageIter app;
      dbus_message_iter_recurse(&variant, &app);
      const char* name = nullptr;
      if (dbus_message_iter_get_arg_type(&app) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&app, &name);
      if (name != nullptr) application = name;
    }
  }
  return application;
}

void leaveJoinsBus(DBusConnection*& connection) {
  if (connection == nullptr) return;
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  connection = nullptr;
}

}  // namespace

RegistrySignals::RegistrySignals(Joined joined) : joined_(std::move(joined)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ >= 0) thread_ = std::thread([this] { run(); });
}

RegistrySignals::~RegistrySignals() {
  stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void RegistrySignals::follow(const std::string& address, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation == generation_ || stopping_) return;
    address_ = address;
    generation_ = generation;
  }
  changed_.notify_all();
  wake();
}

void RegistrySignals::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  wake();
  if (thread_.joinable()) thread_.join();
}

void RegistrySignals::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void RegistrySignals::run() {
  pthread_setname_np(pthread_self(), "atspi-joins");
  DBusConnection* connection = nullptr;
  std::uint64_t joinedGeneration = 0;
  for (;;) {
    std::string address;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      // Without a connection there is nothing to sleep on but a new bus.
      if (connection == nullptr) {
        changed_.wait(lock, [&] { return stopping_ || generation_ != joinedGeneration; });
      }
      if (stopping_) break;
      address = address_;
      generation = generation_;
    }
    if (generation != joinedGeneration) {
      leaveJoinsBus(connection);
      joinedGeneration = generation;
      connection = joinBus(address, std::chrono::steady_clock::now() + kJoinTime);
      if (connection == nullptr) continue;
      dbus_bus_add_match(connection, kJoinRule, nullptr);
      dbus_connection_flush(connection);
    }
    int fd = -1;
    if (dbus_connection_get_unix_fd(connection, &fd) == FALSE) {
      leaveJoinsBus(connection);
      continue;
    }
    pollfd waits[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) continue;
    if ((waits[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!read(wakeFd_, &count, sizeof count);
    }
    if (waits[0].revents == 0) continue;
    dbus_connection_read_write(connection, 0);
    std::vector<std::string> joined;
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
      if (auto application = joinTold(message)) joined.push_back(std::move(*application));
      dbus_message_unref(message);
    }
    if (!joined.empty()) joined_(joined);
    // A bus that went away leaves the socket readable for good; the next
    // bus comes with the service's next connection.
    if (dbus_connection_get_is_connected(connection) == FALSE) leaveJoinsBus(connection);
  }
  leaveJoinsBus(connection);
}

}  // namespace quorbel::platform::atspi
