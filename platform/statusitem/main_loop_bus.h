#pragma once

#include <functional>
#include <map>
#include <string>

#include <QObject>

struct DBusConnection;
struct DBusMessage;
struct DBusWatch;
struct DBusTimeout;
class QSocketNotifier;
class QTimer;

namespace quorbel::platform {

// A private session-bus connection served on the thread that made it, from
// Qt's event loop: the socket sits on socket notifiers, libdbus's timeouts on
// timers, and whatever arrives is dispatched in the same wake that read it.
// A message sent goes straight to the socket (only what would block waits
// for the socket to take it). Nothing crosses threads, which is what keeps a
// signal and a property read per animation frame cheap.
class MainLoopBus final : public QObject {
 public:
  // Answers a method call or a signal to an object path; the message is
  // borrowed for the call.
  using Handler = std::function<void(DBusMessage*)>;

  // Connects to $DBUS_SESSION_BUS_ADDRESS; isConnected() says whether it
  // worked.
  MainLoopBus();
  ~MainLoopBus() override;
  MainLoopBus(const MainLoopBus&) = delete;
  MainLoopBus& operator=(const MainLoopBus&) = delete;

  bool isConnected() const;
  DBusConnection* connection() const { return connection_; }

  // Calls to `path` (and only to it) reach `handler`.
  void registerObject(const std::string& path, Handler handler);
  // Every signal the connection receives is offered to `handler`.
  void onSignal(Handler handler) { signalHandler_ = std::move(handler); }

  // Sends and releases `message`.
  void send(DBusMessage* message);
  // Sends `message` (released) and waits for its answer: true when it was
  // not an error. For the rare calls whose order matters (names).
  bool callAndWait(DBusMessage* message, int timeoutMs = 5000);

  // Whether `name` has an owner on the session bus, asked over a short-lived
  // connection of its own.
  static bool nameHasOwner(const char* name);

 private:
  static unsigned addWatch(DBusWatch* watch, void* data);
  static void removeWatch(DBusWatch* watch, void* data);
  static void toggleWatch(DBusWatch* watch, void* data);
  static unsigned addTimeout(DBusTimeout* timeout, void* data);
  static void removeTimeout(DBusTimeout* timeout, void* data);
  static void toggleTimeout(DBusTimeout* timeout, void* data);
  static void dispatchStatusChanged(DBusConnection* connection, int status, void* data);
  void dispatch();

  struct WatchNotifiers {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
  };

  DBusConnection* connection_ = nullptr;
  std::map<DBusWatch*, WatchNotifiers> watches_;
  std::map<DBusTimeout*, QTimer*> timeouts_;
  std::map<std::string, Handler> objects_;
  Handler signalHandler_;
  bool inHandler_ = false;
  bool dispatchQueued_ = false;
};

}  // namespace quorbel::platform
