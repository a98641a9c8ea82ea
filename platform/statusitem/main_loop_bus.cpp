#include "platform/statusitem/main_loop_bus.h"

#include <dbus/dbus.h>

#include <cstdlib>

#include <QSocketNotifier>
#include <QTimer>

namespace quorbel::platform {
namespace {

DBusConnection* openSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address, &error);
  if (connection == nullptr) {
    dbus_error_free(&error);
    return nullptr;
  }
  if (!dbus_bus_register(connection, &error)) {
    dbus_error_free(&error);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return nullptr;
  }
  // A bus that goes away leaves the item without a panel, not the
  // application without a process.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return connection;
}

DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
  return static_cast<std::function<DBusHandlerResult(DBusMessage*)>*>(data)->operator()(message);
}

}  // namespace

MainLoopBus::MainLoopBus() : connection_(openSessionBus()) {
  if (connection_ == nullptr) return;
  auto* route = new std::function<DBusHandlerResult(DBusMessage*)>([this](DBusMessage* message) {
    const int type = dbus_message_get_type(message);
    if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
      if (signalHandler_) signalHandler_(message);
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (type != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* path = dbus_message_get_path(message);
    auto found = path != nullptr ? objects_.find(path) : objects_.end();
    if (found == objects_.end()) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    found->second(message);
    return DBUS_HANDLER_RESULT_HANDLED;
  });
  dbus_connection_add_filter(connection_, filter, route,
                             [](void* data) { delete static_cast<std::function<DBusHandlerResult(DBusMessage*)>*>(data); });
  dbus_connection_set_watch_functions(connection_, addWatch, removeWatch, toggleWatch, this, nullptr);
  dbus_connection_set_timeout_functions(connection_, addTimeout, removeTimeout, toggleTimeout, this, nullptr);
  dbus_connection_set_dispatch_status_function(
      connection_,
      [](DBusConnection* connection, DBusDispatchStatus status, void* data) {
        dispatchStatusChanged(connection, static_cast<int>(status), data);
      },
      this, nullptr);
  // Whatever came with the connection's hello.
  dispatchStatusChanged(connection_, dbus_connection_get_dispatch_status(connection_), this);
}

MainLoopBus::~MainLoopBus() {
  if (connection_ == nullptr) return;
  // No flush: a stalled bus must not hold the application's exit.
  dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
  dbus_connection_close(connection_);
  dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_unref(connection_);
  for (auto& [watch, notifiers] : watches_) {
    delete notifiers.read;
    delete notifiers.write;
  }
  for (auto& [timeout, timer] : timeouts_) delete timer;
}

bool MainLoopBus::isConnected() const {
  return connection_ != nullptr && dbus_connection_get_is_connected(connection_);
}

void MainLoopBus::registerObject(const std::string& path, Handler handler) { objects_[path] = std::move(handler); }

void MainLoopBus::send(DBusMessage* message) {
  if (message == nullptr) return;
  // libdbus writes at once what the socket takes; the rest waits for the
  // write watch.
  if (connection_ != nullptr) dbus_connection_send(connection_, message, nullptr);
  dbus_message_unref(message);
}

bool MainLoopBus::callAndWait(DBusMessage* message, int timeoutMs) {
  if (message == nullptr) return false;
  bool ok = false;
  if (isConnected()) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message, timeoutMs, &error);
    ok = reply != nullptr;
    if (reply != nullptr) dbus_message_unref(reply);
    dbus_error_free(&error);
  }
  dbus_message_unref(message);
  return ok;
}

bool MainLoopBus::nameHasOwner(const char* name) {
  DBusConnection* connection = openSessionBus();
  if (connection == nullptr) return false;
  DBusError error;
  dbus_error_init(&error);
  const bool owned = dbus_bus_name_has_owner(connection, name, &error);
  dbus_error_free(&error);
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return owned;
}

unsigned MainLoopBus::addWatch(DBusWatch* watch, void* data) {
  auto* self = static_cast<MainLoopBus*>(data);
  const int fd = dbus_watch_get_unix_fd(watch);
  const unsigned flags = dbus_watch_get_flags(watch);
  WatchNotifiers& notifiers = self->watches_[watch];
  auto make = [&](QSocketNotifier::Type type, unsigned flag) {
    auto* notifier = new QSocketNotifier(fd, type);
    QObject::connect(notifier, &QSocketNotifier::activated, self, [self, watch, flag] {
      self->inHandler_ = true;
      dbus_watch_handle(watch, flag);
      self->inHandler_ = false;
      // The call that woke us is answered in this same wake.
      self->dispatch();
    });
    return notifier;
  };
  if (flags & DBUS_WATCH_READABLE) notifiers.read = make(QSocketNotifier::Read, DBUS_WATCH_READABLE);
  if (flags & DBUS_WATCH_WRITABLE) notifiers.write = make(QSocketNotifier::Write, DBUS_WATCH_WRITABLE);
  toggleWatch(watch, data);
  return TRUE;
}

void MainLoopBus::removeWatch(DBusWatch* watch, void* data) {
  auto* self = static_cast<MainLoopBus*>(data);
  auto found = self->watches_.find(watch);
  if (found == self->watches_.end()) return;
  // Deleted later: libdbus may remove a watch from inside its own handler.
  if (found->second.read != nullptr) found->second.read->deleteLater();
  if (found->second.write != nullptr) found->second.write->deleteLater();
  if (found->second.read != nullptr) found->second.read->setEnabled(false);
  if (found->second.write != nullptr) found->second.write->setEnabled(false);
  self->watches_.erase(found);
}

void MainLoopBus::toggleWatch(DBusWatch* watch, void* data) {
  auto* self = static_cast<MainLoopBus*>(data);
  auto found = self->watches_.find(watch);
  if (found == self->watches_.end()) return;
  const bool enabled = dbus_watch_get_enabled(watch);
  if (found->second.read != nullptr) found->second.read->setEnabled(enabled);
  if (found->second.write != nullptr) found->second.write->setEnabled(enabled);
}

unsigned MainLoopBus::addTimeout(DBusTimeout* timeout, void* data) {
  auto* self = static_cast<MainLoopBus*>(data);
  auto* timer = new QTimer();
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, self, [self, timeout] {
    dbus_timeout_handle(timeout);
    self->dispatch();
  });
  self->timeouts_[timeout] = timer;
  toggleTimeout(timeout, data);
  return TRUE;
}

void MainLoopBus::removeTimeout(DBusTimeout* timeout, void* data) {
  auto* self = static_cast<MainLoopBus*>(data);
  auto found = self->timeouts_.find(timeout);
  if (found == self->timeouts_.end()) return;
  found->second->stop();
  found->second->deleteLater();
  self->timeouts_.erase(found);
}

void MainLoopBus::toggleTimeout(DBusTimeout* timeout, void* data) {
  auto* self = static_cast<MainLoopBus*>(data);
  auto found = self->timeouts_.find(timeout);
  if (found == self->timeouts_.end()) return;
  if (dbus_timeout_get_enabled(timeout)) {
    found->second->start(dbus_timeout_get_interval(timeout));
  } else {
    found->second->stop();
  }
}

void MainLoopBus::dispatchStatusChanged(DBusConnection*, int status, void* data) {
  auto* self = static_cast<MainLoopBus*>(data);
  // Called with libdbus's lock held: dispatch on the next loop turn, unless
  // a socket wake of ours is about to dispatch anyway.
  if (status != DBUS_DISPATCH_DATA_REMAINS || self->inHandler_ || self->dispatchQueued_) return;
  self->dispatchQueued_ = true;
  QMetaObject::invokeMethod(self, [self] {
    self->dispatchQueued_ = false;
    self->dispatch();
  }, Qt::QueuedConnection);
}

void MainLoopBus::dispatch() {
  if (connection_ == nullptr) return;
  while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
  }
}

}  // namespace quorbel::platform
