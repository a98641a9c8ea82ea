#include "platform/statusitem/dbus_standard_calls.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>

namespace quorbel::platform {

std::optional<bool> answerStandardCall(const QDBusMessage& message, const QDBusConnection& connection,
                                       const QString& interface, std::span<const char* const> propertyNames,
                                       const std::function<QVariant(const QString&)>& property) {
  const QString member = message.member();
  const QString signature = message.signature();
  const QVariantList args = message.arguments();
  auto fail = [&](QDBusError::ErrorType type, const QString& text) {
    connection.send(message.createErrorReply(type, text));
  };

  if (message.interface() == QStringLiteral("org.freedesktop.DBus.Properties")) {
    if (member == QStringLiteral("Get") && signature == QStringLiteral("ss") && args[0].toString() == interface) {
      const QVariant value = property(args[1].toString());
      if (!value.isValid()) {
        fail(QDBusError::InvalidArgs, QStringLiteral("no such property"));
      } else {
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      }
    } else if (member == QStringLiteral("GetAll") && signature == QStringLiteral("s")) {
      QVariantMap all;
      if (args[0].toString() == interface) {
        for (const char* name : propertyNames) {
          all.insert(QString::fromLatin1(name), property(QString::fromLatin1(name)));
        }
      }
      connection.send(message.createReply(all));
    } else if (member == QStringLiteral("Set")) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly"),
                                               QStringLiteral("read-only")));
    } else {
      fail(QDBusError::UnknownMethod, member);
    }
    return true;
  }
  if (!message.interface().isEmpty() && message.interface() != interface) {
    // Introspection and ping are Qt's; nothing else is served here.
    if (message.interface().startsWith(QStringLiteral("org.freedesktop.DBus."))) return false;
    fail(QDBusError::UnknownInterface, message.interface());
    return true;
  }
  return std::nullopt;
}

}  // namespace quorbel::platform
