// Any program on the session bus may call the tray item and its menu. The
// input is a stream of raw D-Bus wire messages; each method call is handed to
// the object at its path as the bus connection would hand it. Every call is
// answered exactly once, with a reply or an error that is itself a valid
// wire message, and whatever the calls do to the menu (open, close, click
// entries that come and go) leaves the process standing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMenu>

#include "platform/statusitem/dbus_status_item.h"
#include "platform/statusitem/main_loop_bus.h"
#include "tests/fuzz/dbus_wire_messages.h"

using quorbel::platform::DbusStatusItem;
using quorbel::platform::MainLoopBus;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What the objects hand the bus: the handlers they register and the
// messages they send.
std::map<std::string, MainLoopBus::Handler>& objects() {
  static std::map<std::string, MainLoopBus::Handler> map;
  return map;
}
std::vector<DBusMessage*>& sent() {
  static std::vector<DBusMessage*> messages;
  return messages;
}

// A connection that only exists: libdbus wants one for the item's match
// rule, and nothing is ever read from or written to the peer.
DBusConnection* idleConnection() {
  static const auto* folder = [] {
    std::string path = "/tmp/status-fuzz-XXXXXX";
    check(::mkdtemp(path.data()) != nullptr);
    static const auto* made = new std::filesystem::path(path);
    std::atexit([] { std::filesystem::remove_all(*made); });
    return made;
  }();
  const std::string socketPath = (*folder / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
  check(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0);
  check(::listen(listener, 4) == 0);
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(("unix:path=" + socketPath).c_str(), &error);
  check(connection != nullptr);
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return connection;
}

}  // namespace

// The bus connection as the objects see it, recording instead of sending.
namespace quorbel::platform {

MainLoopBus::MainLoopBus() : connection_(idleConnection()) {}

MainLoopBus::~MainLoopBus() {
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

bool MainLoopBus::isConnected() const { return true; }

void MainLoopBus::registerObject(const std::string& path, Handler handler) { objects()[path] = std::move(handler); }

void MainLoopBus::send(DBusMessage* message) {
  if (message != nullptr) sent().push_back(message);
}

bool MainLoopBus::callAndWait(DBusMessage* message, int) {
  dbus_message_unref(message);
  return true;
}

bool MainLoopBus::nameHasOwner(const char*) { return true; }

}  // namespace quorbel::platform

namespace {

struct Fixture {
  std::unique_ptr<QApplication> app;
  std::unique_ptr<DbusStatusItem> item;
  std::unique_ptr<QActionGroup> group;
  int rebuilds = 0;
  int triggered = 0;
};

// A menu shaped like the application's: entries, a separator, a radio group,
// a submenu, a shortcut, a disabled entry. Opening it rebuilds the submenu,
// and one entry rebuilds the whole menu when clicked, so ids come and go.
void buildMenu(Fixture& f) {
  QMenu& menu = f.item->menu();
  menu.clear();
  auto* record = menu.addAction(QStringLiteral("&Record && send"));
  record->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+R")));
  QObject::connect(record, &QAction::triggered, [&f] { ++f.triggered; });
  menu.addSeparator();
  f.group = std::make_unique<QActionGroup>(nullptr);
  for (const char* text : {"Always", "Ask", "Never"}) {
    QAction* choice = menu.addAction(QString::fromLatin1(text));
    choice->setCheckable(true);
    choice->setActionGroup(f.group.get());
  }
  QMenu* sub = menu.addMenu(QStringLiteral("Recent_calls"));
  for (int i = 0; i < 1 + f.rebuilds % 3; ++i) sub->addAction(QStringLiteral("Call %1").arg(i));
  auto* rebuild = menu.addAction(QStringLiteral("Rebuild"));
  QObject::connect(rebuild, &QAction::triggered, [&f] {
    ++f.rebuilds;
    buildMenu(f);
  });
  menu.addAction(QStringLiteral("Off"))->setEnabled(false);
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "status_item_calls_fuzz";
    static char* argv[] = {name, nullptr};
    made->app = std::make_unique<QApplication>(argc, argv);
    made->item = std::make_unique<DbusStatusItem>();
    buildMenu(*made);
    made->item->setMenuNeedsUpdate([made] {
      QMenu* sub = nullptr;
      for (QAction* action : made->item->menu().actions()) {
        if (action->menu() != nullptr) sub = action->menu();
      }
      if (sub == nullptr) return;
      sub->clear();
      for (int i = 0; i < 1 + (++made->rebuilds) % 3; ++i) sub->addAction(QStringLiteral("Call %1").arg(i));
    });
    made->item->setToolTip("Quorbel");
    made->item->setVisible(true);
    return made;
  }();
  return *f;
}

void settle() {
  // Clicks and layout signals run on the next loop turn.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void releaseSent() {
  for (DBusMessage* message : sent()) dbus_message_unref(message);
  sent().clear();
}

// Whatever an object sends must go over the wire as it is.
void checkWireForm(DBusMessage* message) {
  // The connection numbers a message as it sends it.
  dbus_message_set_serial(message, 2);
  char* bytes = nullptr;
  int length = 0;
  check(dbus_message_marshal(message, &bytes, &length));
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* back = dbus_message_demarshal(bytes, length, &error);
  check(back != nullptr);
  dbus_message_unref(back);
  dbus_free(bytes);
}

void deliver(DBusMessage* call) {
  // Serials are the bus's: every call it delivers has one.
  if (dbus_message_get_serial(call) == 0) dbus_message_set_serial(call, 1);
  const dbus_uint32_t serial = dbus_message_get_serial(call);
  const char* path = dbus_message_get_path(call);
  auto found = path != nullptr ? objects().find(path) : objects().end();
  if (found == objects().end()) return;
  releaseSent();
  found->second(call);
  settle();
  int answers = 0;
  for (DBusMessage* message : sent()) {
    checkWireForm(message);
    const int type = dbus_message_get_type(message);
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
      check(dbus_message_get_reply_serial(message) == serial);
      ++answers;
    } else {
      check(type == DBUS_MESSAGE_TYPE_SIGNAL);
    }
  }
  check(answers == 1);
  releaseSent();
}

}  // namespace

// The system's font library (loaded by the menu's widgets) keeps caches for
// the life of the process and frees them for nobody at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture();
  quorbel::fuzz::forEachWireMessage(data, size, [](DBusMessage* message) {
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) deliver(message);
  });
  settle();
  releaseSent();
  return 0;
}
