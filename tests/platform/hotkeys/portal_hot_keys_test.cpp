// The portal's global shortcuts against the real xdg-desktop-portal frontend
// on a private session bus, with shortcuts backends of the test's own: the
// frontend chooses one as a desktop chooses its backend, by the desktop's
// name (XDG_CURRENT_DESKTOP against the .portal file's UseIn), and hands its
// answers and activations on to us.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTimer>

#include "platform/hotkeys/hot_keys.h"
#include "platform/hotkeys/portal_shortcut.h"
#include "tests/support/spawned_process.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t ctrlAlt = hotKeyControl | hotKeyOption;
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kBackendName = QStringLiteral("org.freedesktop.impl.portal.desktop.quorbeltest");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kImpl = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");

void ensureApplication() {
  static int argc = 1;
  static char name[] = "portal-hotkeys-test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
  }
  return done();
}

// Lets the bus deliver what is already on its way, with nothing to wait for.
void settle() {
  pumpUntil([] { return false; }, 200ms);
}

QList<PortalShortcut> shortcutsOf(const QVariant& value) {
  QList<PortalShortcut> list;
  if (value.canConvert<QDBusArgument>()) value.value<QDBusArgument>() >> list;
  return list;
}

// How a desktop's backend treats the shortcuts it is given.
enum class Desktop {
  plasma,      // takes them from CreateSession only; BindShortcuts answers the session's list
  documented,  // binds what BindShortcuts brings
  bindsNone,   // answers BindShortcuts with success and an empty list
};

// The desktop's side of the shortcuts, as the frontend reaches it: sessions
// and bindings it is asked for, and presses the test makes. It writes each
// trigger as KDE does ("Ctrl+Alt+R"), from the preferred one.
class ShortcutsBackend final : public QDBusVirtualObject {
 public:
  explicit ShortcutsBackend(Desktop desktop, uint bindAnswer = 0) : desktop_(desktop), bindAnswer_(bindAnswer) {}

  bool start() {
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("shortcuts-backend")));
    return bus_->isConnected() && bus_->registerVirtualObject(kPath, this, QDBusConnection::SubPath) &&
           bus_->registerService(kBackendName);
  }
  ~ShortcutsBackend() override {
    if (!bus_) return;
    bus_->unregisterObject(kPath);
    bus_->unregisterService(kBackendName);
    QDBusConnection::disconnectFromBus(QStringLiteral("shortcuts-backend"));
  }

  // The desktop saw the shortcut's key pressed.
  void press(const QString& name) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kImpl, QStringLiteral("Activated"));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << name << qulonglong(1) << QVariantMap();
    bus_->send(signal);
  }
  // The user gave a shortcut another key, or took its key away (empty).
  void rebind(const std::string& name, const std::string& trigger) {
    bound[name] = trigger;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kImpl, QStringLiteral("ShortcutsChanged"));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << reported();
    bus_->send(signal);
  }
  // The desktop ended the session by itself.
  void closeSession() {
    bus_->send(QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.impl.portal.Session"),
                                          QStringLiteral("Closed")));
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == QStringLiteral("org.freedesktop.DBus.Properties")) {
      const QVariantMap properties{{QStringLiteral("version"), uint(1)}};
      if (member == QStringLiteral("GetAll")) return connection.send(message.createReply(properties));
      return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
    }
    if (message.interface() == QStringLiteral("org.freedesktop.impl.portal.Session")) {
      return connection.send(message.createReply());
    }
    if (message.interface() != kImpl) return false;
    const QList<QVariant> args = message.arguments();
    if (member == QStringLiteral("CreateSession")) {
      ++sessions;
      session = args.at(1).value<QDBusObjectPath>().path();
      bound.clear();
      QVariantMap options;
      if (args.at(3).canConvert<QDBusArgument>()) {
        args.at(3).value<QDBusArgument>() >> options;
      } else {
        options = args.at(3).toMap();
      }
      if (desktop_ == Desktop::plasma) take(shortcutsOf(options.value(QStringLiteral("shortcuts"))));
      const QVariantMap results{{QStringLiteral("session_handle"), session}};
      return connection.send(message.createReply({uint(0), results}));
    }
    if (member == QStringLiteral("BindShortcuts")) {
      ++binds;
      QList<PortalShortcut> given;
      args.at(2).value<QDBusArgument>() >> given;
      if (desktop_ == Desktop::documented) take(given);
      QVariantMap results;
      if (desktop_ != Desktop::bindsNone) results.insert(QStringLiteral("shortcuts"), reported());
      return connection.send(message.createReply({bindAnswer_, results}));
    }
    return connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
  }

  QString session;
  int sessions = 0;
  int binds = 0;
  std::map<std::string, std::string> bound;         // name → trigger as the desktop writes it
  std::map<std::string, std::string> descriptions;  // name → what the user is told of it

 private:
  void take(const QList<PortalShortcut>& list) {
    for (const PortalShortcut& shortcut : list) {
      QString trigger = shortcut.options.value(QStringLiteral("preferred_trigger")).toString();
      trigger.replace(QStringLiteral("CTRL"), QStringLiteral("Ctrl")).replace(QStringLiteral("ALT"), QStringLiteral("Alt"));
      trigger = trigger.left(trigger.lastIndexOf(u'+') + 1) + trigger.mid(trigger.lastIndexOf(u'+') + 1).toUpper();
      bound[shortcut.name.toStdString()] = trigger.toStdString();
      descriptions[shortcut.name.toStdString()] =
          shortcut.options.value(QStringLiteral("description")).toString().toStdString();
    }
  }
  QVariant reported() const {
    QList<PortalShortcut> list;
    for (const auto& [name, trigger] : bound) {
      list.push_back({QString::fromStdString(name),
                      {{QStringLiteral("description"), QString::fromStdString(descriptions.at(name))},
                       {QStringLiteral("trigger_description"), QString::fromStdString(trigger)}}});
    }
    return QVariant::fromValue(list);
  }

  Desktop desktop_;
  uint bindAnswer_;
  std::unique_ptr<QDBusConnection> bus_;
};

// The real frontend, choosing our backend for the desktop it runs on from a
// folder of our own. The backend declares `implements`: the shortcuts, or
// only another portal, as a desktop's backend without shortcuts does.
class PortalFrontend {
 public:
  explicit PortalFrontend(const QString& implements = kImpl) {
    const auto portals = home / "share" / "xdg-desktop-portal" / "portals";
    std::filesystem::create_directories(portals);
    test::writeFile(portals / "quorbeltest.portal",
                    "[portal]\nDBusName=" + kBackendName.toStdString() +
                        "\nInterfaces=" + implements.toStdString() + ";\nUseIn=quorbeltest\n");
    // Newer frontends choose by this file; older ones by UseIn above.
    test::writeFile(home / "share" / "xdg-desktop-portal" / "quorbeltest-portals.conf",
                    "[preferred]\ndefault=quorbeltest\n");
    env = {
        "XDG_DESKTOP_PORTAL_DIR=" + portals.string(),
        // Ours first; the system's after it for GLib's own settings schemas.
        "XDG_DATA_DIRS=" + (home / "share").string() + ":/usr/local/share:/usr/share",
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CURRENT_DESKTOP=quorbeltest",
        "XDG_RUNTIME_DIR=" + home.path().string(),
        "HOME=" + home.path().string(),
        std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
    };
  }
  ~PortalFrontend() {
    if (activatable_) {
      std::filesystem::remove(serviceFile());
      reloadBus();
      // The bus started it: ours to end all the same.
      const auto pid = QDBusConnection::sessionBus().interface()->servicePid(kPortal);
      if (pid.isValid() && pid.value() > 0) ::kill(static_cast<pid_t>(pid.value()), SIGTERM);
    }
  }

  void start() {
    process = std::make_unique<test::SpawnedProcess>("/usr/libexec/xdg-desktop-portal", std::vector<std::string>{},
                                                     env, home / "portal.log");
  }
  // Started by the bus on the first call to it, and ready `late` after.
  void startOnDemand(std::chrono::seconds late) {
    std::string line = "exec env -i";
    for (const std::string& variable : env) line += " '" + variable + "'";
    test::writeFile(home / "portal.sh", "#!/bin/sh\nsleep " + std::to_string(late.count()) + "\n" + line +
                                            " /usr/libexec/xdg-desktop-portal >>'" + (home / "portal.log").string() +
                                            "' 2>&1\n");
    test::writeFile(serviceFile(), "[D-BUS Service]\nName=" + kPortal.toStdString() + "\nExec=/bin/sh " +
                                       (home / "portal.sh").string() + "\n");
    activatable_ = true;
    reloadBus();
  }
  // Its name on the bus, while this thread's events run (it reads our
  // backend as it starts).
  bool up() {
    auto* names = QDBusConnection::sessionBus().interface();
    return pumpUntil([names] { return names->isServiceRegistered(kPortal); });
  }
  bool down() {
    auto* names = QDBusConnection::sessionBus().interface();
    return pumpUntil([names] { return !names->isServiceRegistered(kPortal); });
  }
  std::string log() const { return test::readFile(home / "portal.log"); }

  test::TempDir home;
  std::vector<std::string> env;
  std::unique_ptr<test::SpawnedProcess> process;

 private:
  static std::filesystem::path serviceFile() {
    return std::filesystem::path(QUORBEL_PORTAL_SERVICES_DIR) / "org.freedesktop.portal.Desktop.service";
  }
  static void reloadBus() {
    QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")));
  }
  bool activatable_ = false;
};

class PortalHotKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
  }

  // The four keys as the application registers them, on a service that
  // counts the desktop's answers.
  std::unique_ptr<HotKeyService> portalKeys() {
    auto keys = makePortalHotKeys(describe);
    keys->setChanged([this] { ++answers; });
    return keys;
  }
  void registerAll(HotKeyManager& manager) {
    for (auto [id, code] : {std::pair{1u, keyCodeR}, {2u, keyCodeP}, {3u, keyCodeM}, {5u, keyCodeI}}) {
      manager.registerHotKey(id, code, ctrlAlt, [this, id = id] { ++fired[id]; });
    }
  }
  static HotKeyName describe(std::uint32_t id) {
    const std::map<std::uint32_t, std::string> names{{1, "record"}, {2, "pause"}, {3, "mute-mine"}, {5, "show-icon"}};
    return {names.at(id), "Action " + std::to_string(id)};
  }

  const HotKeyTriggers allFour{{1, "Ctrl+Alt+R"}, {2, "Ctrl+Alt+P"}, {3, "Ctrl+Alt+M"}, {5, "Ctrl+Alt+I"}};
  const std::map<std::string, std::string> allFourBound{
      {"record", "Ctrl+Alt+R"}, {"pause", "Ctrl+Alt+P"}, {"mute-mine", "Ctrl+Alt+M"}, {"show-icon", "Ctrl+Alt+I"}};
  std::vector<int> failures;
  std::map<std::uint32_t, int> fired;
  int answers = 0;
};

// Plasma 5.27 takes the shortcuts from CreateSession and answers BindShortcuts
// with what the session holds; a documented backend binds in BindShortcuts.
// Both get all four keys in one session, bound once, under a session token
// that is the same at every start; a backend that binds nothing leaves no
// key firing, whatever its response code.
TEST_F(PortalHotKeys, TheKeysTheDesktopReportsAreTheKeysThatFire) {
  struct Case {
    const char* name;
    Desktop desktop;
    bool binds;
  };
  const Case cases[] = {{"plasma", Desktop::plasma, true},
                        {"documented", Desktop::documented, true},
                        {"binds none", Desktop::bindsNone, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutsBackend backend(c.desktop);
    ASSERT_TRUE(backend.start());
    PortalFrontend portal;
    portal.start();
    ASSERT_TRUE(portal.up()) << portal.log();
    fired.clear();
    answers = 0;

    auto keys = portalKeys();
    HotKeyManager manager(*keys, [this](std::uint32_t, std::uint32_t, int status) { failures.push_back(status); });
    registerAll(manager);
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(manager.firing()) << "nothing is bound before the desktop says so";
    ASSERT_TRUE(pumpUntil([&] { return backend.binds > 0 && answers > 0; })) << "the bind's answer\n" << portal.log();
    settle();
    EXPECT_EQ(backend.sessions, 1);
    EXPECT_EQ(backend.binds, 1);
    EXPECT_TRUE(backend.session.endsWith(QStringLiteral("/quorbel"))) << backend.session.toStdString();
    if (!c.binds) {
      EXPECT_TRUE(backend.bound.empty());
      EXPECT_FALSE(manager.firing());
      EXPECT_EQ(manager.triggers(), HotKeyTriggers{});
      continue;
    }
    EXPECT_EQ(backend.bound, allFourBound);
    EXPECT_EQ(backend.descriptions.at("record"), "Action 1");
    EXPECT_EQ(manager.triggers(), allFour);

    backend.press(QStringLiteral("record"));
    ASSERT_TRUE(pumpUntil([&] { return fired[1] == 1; })) << "the press of record\n" << portal.log();
    backend.press(QStringLiteral("show-icon"));
    backend.press(QStringLiteral("no-such-key"));
    ASSERT_TRUE(pumpUntil([&] { return fired[5] == 1; })) << "the press of show-icon";
    settle();
    EXPECT_EQ(fired, (std::map<std::uint32_t, int>{{1, 1}, {5, 1}}));
  }
}

// The desktop's own settings change a key or take one away while we run:
// what fires, and what Settings lists, follows.
TEST_F(PortalHotKeys, KeysFollowTheDesktopsChanges) {
  ShortcutsBackend backend(Desktop::plasma);
  ASSERT_TRUE(backend.start());
  PortalFrontend portal;
  portal.start();
  ASSERT_TRUE(portal.up()) << portal.log();
  auto keys = portalKeys();
  HotKeyManager manager(*keys, {});
  registerAll(manager);
  ASSERT_TRUE(pumpUntil([&] { return manager.firing(); })) << "the bind's answer\n" << portal.log();

  answers = 0;
  backend.rebind("record", "Meta+F9");
  backend.rebind("show-icon", "");
  ASSERT_TRUE(pumpUntil([&] { return answers >= 2; })) << "the desktop's changes\n" << portal.log();
  EXPECT_EQ(manager.triggers(), (HotKeyTriggers{{1, "Meta+F9"}, {2, "Ctrl+Alt+P"}, {3, "Ctrl+Alt+M"}}));
  for (const auto& [name, trigger] : allFourBound) backend.rebind(name, "");
  ASSERT_TRUE(pumpUntil([&] { return !manager.firing(); })) << "all keys taken away";
  EXPECT_EQ(backend.binds, 1);
}

// A new tray takes the keys over with a manager of its own: the desktop is
// not asked again (Plasma opens its shortcut settings at every bind), and
// presses reach the new manager.
TEST_F(PortalHotKeys, AnotherRegistrationOfTheSameKeysBindsNothingAgain) {
  ShortcutsBackend backend(Desktop::plasma);
  ASSERT_TRUE(backend.start());
  PortalFrontend portal;
  portal.start();
  ASSERT_TRUE(portal.up()) << portal.log();
  auto keys = portalKeys();
  auto first = std::make_unique<HotKeyManager>(*keys, HotKeyManager::Failure{});
  registerAll(*first);
  ASSERT_TRUE(pumpUntil([&] { return backend.binds == 1 && first->triggers() == allFour; }))
      << "the bind's answer\n" << portal.log();
  first.reset();

  HotKeyManager second(*keys, {});
  registerAll(second);
  settle();
  EXPECT_EQ(backend.binds, 1);
  EXPECT_EQ(backend.sessions, 1);
  EXPECT_EQ(second.triggers(), allFour);
  backend.press(QStringLiteral("pause"));
  ASSERT_TRUE(pumpUntil([&] { return fired[2] == 1; })) << "the press of pause";
}

TEST_F(PortalHotKeys, KeysTheDesktopRefusesCannotFire) {
  ShortcutsBackend backend(Desktop::documented, 1);  // the user said no
  ASSERT_TRUE(backend.start());
  PortalFrontend portal;
  portal.start();
  ASSERT_TRUE(portal.up()) << portal.log();

  auto keys = portalKeys();
  HotKeyManager manager(*keys, {});
  registerAll(manager);
  ASSERT_TRUE(pumpUntil([&] { return answers > 0; })) << "the bind's answer\n" << portal.log();
  EXPECT_FALSE(manager.firing());
  EXPECT_EQ(backend.binds, 1);
}

// A portal that restarts, or a session the desktop closes, has forgotten
// the keys: a new session binds them again, and presses reach us again.
TEST_F(PortalHotKeys, ANewSessionBindsTheKeysAgain) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "the portal restarts" : "the desktop closes the session");
    ShortcutsBackend backend(Desktop::plasma);
    ASSERT_TRUE(backend.start());
    PortalFrontend portal;
    portal.start();
    ASSERT_TRUE(portal.up()) << portal.log();
    fired.clear();
    auto keys = portalKeys();
    HotKeyManager manager(*keys, {});
    registerAll(manager);
    ASSERT_TRUE(pumpUntil([&] { return manager.firing(); })) << "the first bind's answer\n" << portal.log();

    if (restart) {
      portal.process->stop();
      ASSERT_TRUE(portal.down()) << "the portal's name gone";
      ASSERT_TRUE(pumpUntil([&] { return !manager.firing(); })) << "the keys given up with the portal";
      portal.start();
      ASSERT_TRUE(portal.up()) << portal.log();
    } else {
      backend.closeSession();
    }
    ASSERT_TRUE(pumpUntil([&] { return backend.sessions == 2 && manager.firing(); }))
        << "the second session's bind\n" << portal.log();
    EXPECT_EQ(backend.binds, 2);
    EXPECT_EQ(manager.triggers(), allFour);
    backend.press(QStringLiteral("mute-mine"));
    ASSERT_TRUE(pumpUntil([&] { return fired[3] == 1; })) << "the press of mute-mine\n" << portal.log();
  }
}

// A portal the bus starts on demand and that takes 5 s to come up: nothing
// waits for it, and its late answer binds the keys.
TEST_F(PortalHotKeys, ALatePortalStillBindsTheKeys) {
  ShortcutsBackend backend(Desktop::plasma);
  ASSERT_TRUE(backend.start());
  PortalFrontend portal;
  portal.startOnDemand(5s);

  const auto before = std::chrono::steady_clock::now();
  auto keys = portalKeys();
  HotKeyManager manager(*keys, {});
  registerAll(manager);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "registering waited for the portal";
  ASSERT_TRUE(pumpUntil([&] { return manager.firing(); }, 20s)) << "the late bind's answer\n" << portal.log();
  EXPECT_EQ(manager.triggers(), allFour);
  backend.press(QStringLiteral("record"));
  ASSERT_TRUE(pumpUntil([&] { return fired[1] == 1; })) << "the press of record";
}

// A Wayland desktop whose portal has no shortcuts (its backend implements
// others), and one with no portal at all: no key can fire, and nothing is
// left waiting. A portal that comes later is still taken.
TEST_F(PortalHotKeys, WithoutPortalShortcutsNoKeyFires) {
  for (const bool frontend : {true, false}) {
    SCOPED_TRACE(frontend ? "a portal without shortcuts" : "no portal, then one");
    ShortcutsBackend backend(Desktop::plasma);
    ASSERT_TRUE(backend.start());
    PortalFrontend portal(frontend ? QStringLiteral("org.freedesktop.impl.portal.Inhibit") : kImpl);
    if (frontend) {
      portal.start();
      ASSERT_TRUE(portal.up()) << portal.log();
    }
    failures.clear();
    answers = 0;
    auto keys = portalKeys();
    HotKeyManager manager(*keys, [this](std::uint32_t, std::uint32_t, int status) { failures.push_back(status); });
    registerAll(manager);
    ASSERT_TRUE(pumpUntil([&] { return answers > 0; })) << "the portal's answer\n" << portal.log();
    EXPECT_FALSE(manager.firing());
    settle();
    EXPECT_EQ(backend.binds, 0);
    if (frontend) continue;
    portal.start();
    ASSERT_TRUE(pumpUntil([&] { return manager.firing(); })) << "the bind once the portal came\n" << portal.log();
    EXPECT_EQ(manager.triggers(), allFour);
  }
}

// The session's kind picks the service: Wayland's windows take the portal.
TEST_F(PortalHotKeys, AWaylandSessionTakesThePortalsPortalShortcuts) {
  struct Case {
    const char* wayland;
    const char* type;
    bool want;
  };
  const Case cases[] = {{"wayland-0", nullptr, true}, {nullptr, "wayland", true},
                        {nullptr, "x11", false},      {"", "tty", false}};
  for (const Case& c : cases) {
    c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    c.type ? setenv("XDG_SESSION_TYPE", c.type, 1) : unsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(waylandSession(), c.want) << (c.wayland ? c.wayland : "-") << " " << (c.type ? c.type : "-");
  }
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
}  // namespace quorbel::platform
