#include "platform/statusitem/dbus_standard_calls.h"

#include <dbus/dbus.h>

#include <cstring>

#include "platform/statusitem/dbus_message_codec.h"
#include "platform/statusitem/main_loop_bus.h"

namespace quorbel::platform {

bool answerStandardCall(DBusMessage* message, MainLoopBus& bus, const char* interface,
                        std::span<const char* const> propertyNames,
                        const std::function<QVariant(const QString&)>& property, const QString& introspection) {
  const char* called = dbus_message_get_interface(message);
  const char* memberText = dbus_message_get_member(message);
  const QString member = QString::fromUtf8(memberText != nullptr ? memberText : "");
  const char* signatureText = dbus_message_get_signature(message);
  const std::string signature = signatureText != nullptr ? signatureText : "";
  auto fail = [&](const char* error, const QString& text) { bus.send(dbusErrorReply(message, error, text)); };

  if (called != nullptr && std::strcmp(called, DBUS_INTERFACE_PROPERTIES) == 0) {
    DbusArgs args(message);
    if (member == QStringLiteral("Get") && signature == "ss") {
      const QString asked = args.string();
      const QVariant value = asked == QLatin1String(interface) ? property(args.string()) : QVariant();
      if (!value.isValid()) {
        fail(DBUS_ERROR_INVALID_ARGS, QStringLiteral("no such property"));
      } else {
        DBusMessage* reply = dbus_message_new_method_return(message);
        DBusMessageIter it;
        dbus_message_iter_init_append(reply, &it);
        dbus_out::variant(&it, value);
        bus.send(reply);
      }
    } else if (member == QStringLiteral("GetAll") && signature == "s") {
      QVariantMap all;
      if (args.string() == QLatin1String(interface)) {
        for (const char* name : propertyNames) {
          all.insert(QString::fromLatin1(name), property(QString::fromLatin1(name)));
        }
      }
      DBusMessage* reply = dbus_message_new_method_return(message);
      DBusMessageIter it;
      dbus_message_iter_init_append(reply, &it);
      dbus_out::properties(&it, all);
      bus.send(reply);
    } else if (member == QStringLiteral("Set")) {
      fail("org.freedesktop.DBus.Error.PropertyReadOnly", QStringLiteral("read-only"));
    } else {
      fail(DBUS_ERROR_UNKNOWN_METHOD, member);
    }
    return true;
  }
  if (called != nullptr && std::strcmp(called, DBUS_INTERFACE_INTROSPECTABLE) == 0) {
    if (member == QStringLiteral("Introspect") && signature.empty()) {
      const QString xml = QStringLiteral(
                              "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>"
                              "<interface name=\"org.freedesktop.DBus.Introspectable\">"
                              "<method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" direction=\"out\"/>"
                              "</method></interface>"
                              "<interface name=\"org.freedesktop.DBus.Properties\">"
                              "<method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                              "<arg type=\"v\" direction=\"out\"/></method>"
                              "<method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/>"
                              "<arg type=\"a{sv}\" direction=\"out\"/></method></interface>") +
                          introspection + QStringLiteral("</node>");
      DBusMessage* reply = dbus_message_new_method_return(message);
      DBusMessageIter it;
      dbus_message_iter_init_append(reply, &it);
      dbus_out::string(&it, xml);
      bus.send(reply);
    } else {
      fail(DBUS_ERROR_UNKNOWN_METHOD, member);
    }
    return true;
  }
  if (called != nullptr && std::strcmp(called, interface) != 0) {
    fail(DBUS_ERROR_UNKNOWN_INTERFACE, QString::fromUtf8(called));
    return true;
  }
  return false;
}

}  // namespace quorbel::platform
