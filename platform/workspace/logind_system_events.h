#pragma once

#include <memory>
#include <optional>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "platform/workspace/system_events.h"

namespace quorbel::platform {

// Sleep and session notices from systemd-logind. While running it holds a
// "delay" sleep inhibitor: when the manager announces sleep
// (PrepareForSleep true) the observers are told, and only once they have
// returned, the running recording closed, is the inhibitor let go so the
// machine may sleep; it is taken again at wake. The user session's Lock
// and Active changes give the screen and session rows.
class LogindSystemEvents final : public QObject, public SystemEvents {
  Q_OBJECT

 public:
  // Over a bus connection that answers org.freedesktop.login1; nothing
  // when none does.
  static std::unique_ptr<LogindSystemEvents> connect(const QDBusConnection& bus);
  ~LogindSystemEvents() override;

  bool inhibitorHeld() const { return inhibitor_.isValid(); }

 private slots:
  void prepareForSleep(bool start);
  void sessionLocked();
  void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                const QStringList& invalidated);

 private:
  explicit LogindSystemEvents(const QDBusConnection& bus);
  void takeInhibitor();
  void watchSession();

  QDBusConnection bus_;
  QDBusUnixFileDescriptor inhibitor_;
  QString sessionPath_;
  std::optional<bool> active_;
};

}  // namespace quorbel::platform
