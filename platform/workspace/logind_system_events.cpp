#include "platform/workspace/logind_system_events.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace quorbel::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

std::unique_ptr<LogindSystemEvents> LogindSystemEvents::connect(const QDBusConnection& bus) {
  if (!bus.isConnected()) return nullptr;
  QDBusConnectionInterface* names = bus.interface();
  if (names == nullptr || !names->isServiceRegistered(kService).value()) return nullptr;
  return std::unique_ptr<LogindSystemEvents>(new LogindSystemEvents(bus));
}

LogindSystemEvents::LogindSystemEvents(const QDBusConnection& bus) : bus_(bus) {
  bus_.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this,
               SLOT(prepareForSleep(bool)));
  takeInhibitor();
  watchSession();
}

LogindSystemEvents::~LogindSystemEvents() = default;

void LogindSystemEvents::takeInhibitor() {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager,
                                                     QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("Quorbel")
       << QStringLiteral("Closing the recording before sleep") << QStringLiteral("delay");
  const QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call, QDBus::Block, 2000);
  inhibitor_ = reply.isValid() ? reply.value() : QDBusUnixFileDescriptor();
}

void LogindSystemEvents::watchSession() {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager,
                                                     QStringLiteral("GetSessionByPID"));
  call << static_cast<quint32>(::getpid());
  const QDBusReply<QDBusObjectPath> reply = bus_.call(call, QDBus::Block, 2000);
  if (!reply.isValid()) return;  // not in a login session: no session rows
  sessionPath_ = reply.value().path();
  bus_.connect(kService, sessionPath_, kSession, QStringLiteral("Lock"), this, SLOT(sessionLocked()));
  bus_.connect(kService, sessionPath_, kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

void LogindSystemEvents::prepareForSleep(bool start) {
  if (start) {
    deliver(Kind::willSleep);
    // The observers have closed what they had open: the machine may go.
    inhibitor_ = QDBusUnixFileDescriptor();
  } else {
    takeInhibitor();
    deliver(Kind::didWake);
  }
}

void LogindSystemEvents::sessionLocked() { deliver(Kind::screensDidSleep); }

void LogindSystemEvents::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                  const QStringList&) {
  if (interface != kSession) return;
  auto it = changed.find(QStringLiteral("Active"));
  if (it == changed.end()) return;
  const bool active = it->toBool();
  if (active_ == active) return;
  active_ = active;
  deliver(active ? Kind::sessionDidBecomeActive : Kind::sessionDidResignActive);
}

std::unique_ptr<SystemEvents> makeSystemEvents(MainLoop&) {
  if (auto logind = LogindSystemEvents::connect(QDBusConnection::systemBus())) return logind;
  return makeQuietSystemEvents();
}

}  // namespace quorbel::platform
