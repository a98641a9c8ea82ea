// The portal's global shortcuts against the real xdg-desktop-portal frontend
// on a private session bus, with a shortcuts backend of the test's own: the
// frontend chooses it as a desktop chooses its backend, by the desktop's
// name, and hands its activations on to us.
#include <chrono>
#include <cstdlib>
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

#include "platform/hotkeys/hot_keys.h"
#include "platform/hotkeys/portal_shortcut.h"
#include "tests/support/spawned_process.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t ctrlAlt = hotKeyControl | hotKeyOption;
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

// The desktop's side of the shortcuts, as the frontend reaches it: sessions
// and bindings it is asked for, and presses the test makes.
class ShortcutsBackend final : public QDBusVirtualObject {
 public:
  explicit ShortcutsBackend(uint bindAnswer) : bindAnswer_(bindAnswer) {}

  bool start() {
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("shortcuts-backend")));
    return bus_->isConnected() && bus_->registerVirtualObject(kPath, this) && bus_->registerService(kBackendName);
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

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == QStringLiteral("org.freedesktop.DBus.Properties")) {
      const QVariantMap properties{{QStringLiteral("version"), uint(1)}};
      if (member == QStringLiteral("GetAll")) return connection.send(message.createReply(properties));
      return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
    }
    if (message.interface() != kImpl) return false;
    const QList<QVariant> args = message.arguments();
    if (member == QStringLiteral("CreateSession")) {
      session = args.at(1).value<QDBusObjectPath>().path();
      const QVariantMap results{{QStringLiteral("session_handle"), session}};
      return connection.send(message.createReply({uint(0), results}));
    }
    if (member == QStringLiteral("BindShortcuts")) {
      QList<PortalShortcut> list;
      args.at(2).value<QDBusArgument>() >> list;
      for (const PortalShortcut& shortcut : list) {
        bound[shortcut.name.toStdString()] = {shortcut.options.value(QStringLiteral("description")).toString().toStdString(),
                                              shortcut.options.value(QStringLiteral("preferred_trigger")).toString().toStdString()};
      }
      ++binds;
      const QVariantMap results{{QStringLiteral("shortcuts"), QVariant::fromValue(list)}};
      return connection.send(message.createReply({bindAnswer_, results}));
    }
    return connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
  }

  QString session;
  int binds = 0;
  std::map<std::string, std::pair<std::string, std::string>> bound;  // name → (description, trigger)

 private:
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
    std::vector<std::string> env = {
        "XDG_DESKTOP_PORTAL_DIR=" + portals.string(),
        // Ours first; the system's after it for GLib's own settings schemas.
        "XDG_DATA_DIRS=" + (home / "share").string() + ":/usr/local/share:/usr/share",
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CURRENT_DESKTOP=quorbeltest",
        "XDG_RUNTIME_DIR=" + home.path().string(),
        "HOME=" + home.path().string(),
        std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
    };
    process = std::make_unique<test::SpawnedProcess>("/usr/libexec/xdg-desktop-portal", std::vector<std::string>{},
                                                     env, home / "portal.log");
  }
  // Its name on the bus, while this thread's events run (it reads our
  // backend as it starts).
  bool up() {
    auto* names = QDBusConnection::sessionBus().interface();
    return pumpUntil([names] { return names->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")); });
  }
  std::string log() const { return test::readFile(home / "portal.log"); }

  test::TempDir home;
  std::unique_ptr<test::SpawnedProcess> process;
};

class PortalHotKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
  }

  // The four keys as the application registers them.
  void registerAll(HotKeyManager& manager) {
    for (auto [id, code] : {std::pair{1u, keyCodeR}, {2u, keyCodeP}, {3u, keyCodeM}, {5u, keyCodeI}}) {
      manager.registerHotKey(id, code, ctrlAlt, [this, id = id] { ++fired[id]; });
    }
  }
  static HotKeyName describe(std::uint32_t id) {
    return {"key-" + std::to_string(id), "Action " + std::to_string(id)};
  }

  std::vector<int> failures;
  std::map<std::uint32_t, int> fired;
};

TEST_F(PortalHotKeys, ADesktopActivationFiresTheKeysAction) {
  ShortcutsBackend backend(0);
  ASSERT_TRUE(backend.start());
  PortalFrontend portal;
  ASSERT_TRUE(portal.up()) << portal.log();

  auto keys = makePortalHotKeys(describe);
  HotKeyManager manager(*keys, [this](std::uint32_t, std::uint32_t, int status) { failures.push_back(status); });
  registerAll(manager);
  EXPECT_TRUE(failures.empty());
  // All four in one binding, with what the desktop shows of each.
  ASSERT_TRUE(pumpUntil([&] { return backend.binds > 0; })) << portal.log();
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(backend.binds, 1);
  using Bound = std::map<std::string, std::pair<std::string, std::string>>;
  EXPECT_EQ(backend.bound, (Bound{{"key-1", {"Action 1", "CTRL+ALT+r"}},
                                  {"key-2", {"Action 2", "CTRL+ALT+p"}},
                                  {"key-3", {"Action 3", "CTRL+ALT+m"}},
                                  {"key-5", {"Action 5", "CTRL+ALT+i"}}}));
  EXPECT_TRUE(manager.firing());

  backend.press(QStringLiteral("key-1"));
  ASSERT_TRUE(pumpUntil([&] { return fired[1] == 1; })) << portal.log();
  backend.press(QStringLiteral("key-5"));
  backend.press(QStringLiteral("no-such-key"));
  ASSERT_TRUE(pumpUntil([&] { return fired[5] == 1; }));
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(fired, (std::map<std::uint32_t, int>{{1, 1}, {5, 1}}));
}

TEST_F(PortalHotKeys, KeysTheDesktopRefusesCannotFire) {
  ShortcutsBackend backend(1);  // the user said no
  ASSERT_TRUE(backend.start());
  PortalFrontend portal;
  ASSERT_TRUE(portal.up()) << portal.log();

  auto keys = makePortalHotKeys(describe);
  HotKeyManager manager(*keys, {});
  registerAll(manager);
  EXPECT_TRUE(manager.firing()) << "until the desktop answers";
  ASSERT_TRUE(pumpUntil([&] { return !manager.firing(); })) << portal.log();
  EXPECT_EQ(backend.binds, 1);
}

// A Wayland desktop whose portal has no shortcuts (its backend implements
// others), and one with no portal at all: no key can fire, each says so,
// and nothing is left waiting.
TEST_F(PortalHotKeys, WithoutPortalShortcutsOnTheDesktopEveryKeyFails) {
  for (const bool frontend : {true, false}) {
    SCOPED_TRACE(frontend ? "a portal without shortcuts" : "no portal");
    ShortcutsBackend backend(0);
    ASSERT_TRUE(backend.start());
    std::unique_ptr<PortalFrontend> portal;
    if (frontend) {
      portal = std::make_unique<PortalFrontend>(QStringLiteral("org.freedesktop.impl.portal.Inhibit"));
      ASSERT_TRUE(portal->up()) << portal->log();
    }
    failures.clear();
    auto keys = makePortalHotKeys(describe);
    HotKeyManager manager(*keys, [this](std::uint32_t, std::uint32_t, int status) { failures.push_back(status); });
    registerAll(manager);
    EXPECT_EQ(failures, std::vector<int>(4, hotKeyNoPortal));
    EXPECT_FALSE(manager.firing());
    pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(backend.binds, 0);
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
