// Sleep and session notices against a fake org.freedesktop.login1 on a
// private bus (the test runs under dbus-run-session; its session bus stands
// in for the system bus). The fake serves its methods on a thread of its
// own, as the real manager is another process.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QThread>

#include "platform/workspace/logind_system_events.h"

namespace quorbel::platform {

class FakeLogindManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  // Whether the last inhibitor handed out is still held by its taker.
  bool inhibitorOpen() {
    std::lock_guard lock(mutex);
    if (readEnd < 0) return false;
    pollfd p{readEnd, POLLIN, 0};
    // The write end is gone from every process once the read end sees EOF.
    return ::poll(&p, 1, 0) == 0;
  }
  int inhibitsTaken() {
    std::lock_guard lock(mutex);
    return taken;
  }
  QString firstMode() {
    std::lock_guard lock(mutex);
    return modes.empty() ? QString() : modes.front();
  }

 public slots:
  Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                               const QString& mode) {
    (void)who;
    (void)why;
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::lock_guard lock(mutex);
    if (readEnd >= 0) ::close(readEnd);
    readEnd = fds[0];
    ++taken;
    modes.push_back(what + ":" + mode);
    QDBusUnixFileDescriptor handed(fds[1]);  // duplicates it
    ::close(fds[1]);
    return handed;
  }
  Q_SCRIPTABLE QDBusObjectPath GetSessionByPID(uint pid) {
    (void)pid;
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/_31"));
  }

 private:
  std::mutex mutex;
  std::vector<QString> modes;
  int readEnd = -1;
  int taken = 0;
};

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

class LogindTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "logind_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no private bus";
    thread.start();
    manager.moveToThread(&thread);
    fakeBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-login1"));
    ASSERT_TRUE(fakeBus.registerService(QStringLiteral("org.freedesktop.login1")));
    ASSERT_TRUE(fakeBus.registerObject(kPath, &manager, QDBusConnection::ExportScriptableSlots));
  }
  void TearDown() override {
    fakeBus.unregisterObject(kPath);
    fakeBus.unregisterService(QStringLiteral("org.freedesktop.login1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-login1"));
    thread.quit();
    thread.wait();
  }

  void emitSignal(const QString& path, const QString& interface, const QString& name,
                  const QList<QVariant>& args) {
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
    signal.setArguments(args);
    fakeBus.send(signal);
  }
  bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > 5000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  QThread thread;
  FakeLogindManager manager;
  QDBusConnection fakeBus{QStringLiteral("none")};
};

TEST_F(LogindTest, SleepWaitsForTheObserversAndWakeTakesTheInhibitorAgain) {
  auto events = LogindSystemEvents::connect(QDBusConnection::sessionBus());
  ASSERT_NE(events, nullptr);
  EXPECT_TRUE(events->inhibitorHeld());
  EXPECT_EQ(manager.inhibitsTaken(), 1);
  EXPECT_EQ(manager.firstMode(), "sleep:delay");
  EXPECT_TRUE(manager.inhibitorOpen());

  std::vector<SystemEvents::Kind> seen;
  bool heldWhileClosing = false;
  events->observe([&](SystemEvents::Kind kind) {
    seen.push_back(kind);
    if (kind == SystemEvents::Kind::willSleep) heldWhileClosing = manager.inhibitorOpen();
  });

  emitSignal(kPath, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
             {true});
  ASSERT_TRUE(spinUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen.back(), SystemEvents::Kind::willSleep);
  EXPECT_TRUE(heldWhileClosing) << "the machine waits while the recording is closed";
  EXPECT_FALSE(events->inhibitorHeld());
  EXPECT_TRUE(spinUntil([&] { return !manager.inhibitorOpen(); })) << "then it may sleep";

  emitSignal(kPath, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
             {false});
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), SystemEvents::Kind::didWake);
  EXPECT_TRUE(events->inhibitorHeld());
  EXPECT_EQ(manager.inhibitsTaken(), 2);
  EXPECT_TRUE(manager.inhibitorOpen());
}

TEST_F(LogindTest, SessionLockAndActivityGiveTheirRows) {
  auto events = LogindSystemEvents::connect(QDBusConnection::sessionBus());
  ASSERT_NE(events, nullptr);
  std::vector<SystemEvents::Kind> seen;
  events->observe([&](SystemEvents::Kind kind) { seen.push_back(kind); });
  const QString session = QStringLiteral("org.freedesktop.login1.Session");
  const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
  emitSignal(kSessionPath, session, QStringLiteral("Lock"), {});
  emitSignal(kSessionPath, properties, QStringLiteral("PropertiesChanged"),
             {session, QVariantMap{{QStringLiteral("Active"), false}}, QStringList{}});
  emitSignal(kSessionPath, properties, QStringLiteral("PropertiesChanged"),
             {session, QVariantMap{{QStringLiteral("Active"), false}}, QStringList{}});
  emitSignal(kSessionPath, properties, QStringLiteral("PropertiesChanged"),
             {session, QVariantMap{{QStringLiteral("IdleHint"), true}}, QStringList{}});
  emitSignal(kSessionPath, properties, QStringLiteral("PropertiesChanged"),
             {session, QVariantMap{{QStringLiteral("Active"), true}}, QStringList{}});
  ASSERT_TRUE(spinUntil([&] { return seen.size() >= 3; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(seen, (std::vector<SystemEvents::Kind>{SystemEvents::Kind::screensDidSleep,
                                                  SystemEvents::Kind::sessionDidResignActive,
                                                  SystemEvents::Kind::sessionDidBecomeActive}));
}

TEST_F(LogindTest, NoManagerOnTheBusGivesNothing) {
  fakeBus.unregisterService(QStringLiteral("org.freedesktop.login1"));
  EXPECT_EQ(LogindSystemEvents::connect(QDBusConnection::sessionBus()), nullptr);
}

}  // namespace
}  // namespace quorbel::platform

#include "logind_system_events_test.moc"
