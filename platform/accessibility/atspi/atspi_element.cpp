#include "platform/accessibility/atspi/atspi_element.h"

#include <cstring>

namespace quorbel::platform::atspi {

AXError errorOfName(const char* name) {
  if (name == nullptr) return AXError::cannotComplete;
  auto is = [name](const char* other) { return std::strcmp(name, other) == 0; };
  if (is(DBUS_ERROR_NO_REPLY) || is(DBUS_ERROR_TIMEOUT) || is(DBUS_ERROR_TIMED_OUT)) return AXError::cannotComplete;
  if (is(DBUS_ERROR_SERVICE_UNKNOWN) || is(DBUS_ERROR_NAME_HAS_NO_OWNER) || is(DBUS_ERROR_UNKNOWN_OBJECT) ||
      is(DBUS_ERROR_DISCONNECTED)) {
    return AXError::invalidUIElement;
  }
  if (is(DBUS_ERROR_UNKNOWN_METHOD) || is(DBUS_ERROR_UNKNOWN_INTERFACE) || is(DBUS_ERROR_UNKNOWN_PROPERTY)) {
    return AXError::attributeUnsupported;
  }
  return AXError::failure;
}

DBusMessage* AtspiCore::ask(DBusMessage* question, AXError& error, std::uint64_t generation) {
  if (question == nullptr) {
    error = AXError::invalidUIElement;
    return nullptr;
  }
  DBusConnection* bus = connection.current();
  if (bus == nullptr || (generation != 0 && generation != connection.generation())) {
    dbus_message_unref(question);
    // Nothing can be read while the bus is away; what was seen on an
    // earlier bus is gone for good.
    error = bus == nullptr ? AXError::cannotComplete : AXError::invalidUIElement;
    return nullptr;
  }
  calls.fetch_add(1);
  DBusError failure;
  dbus_error_init(&failure);
  DBusMessage* answer = dbus_connection_send_with_reply_and_block(bus, question, timeoutMs, &failure);
  dbus_message_unref(question);
  if (answer == nullptr) {
    error = errorOfName(failure.name);
    dbus_error_free(&failure);
  }
  return answer;
}

void AtspiCore::tell(DBusMessage* question, std::uint64_t generation) {
  if (question == nullptr) return;
  DBusConnection* bus = connection.current();
  if (bus != nullptr && (generation == 0 || generation == connection.generation())) {
    calls.fetch_add(1);
    dbus_message_set_no_reply(question, TRUE);
    dbus_connection_send(bus, question, nullptr);
    dbus_connection_flush(bus);
  }
  dbus_message_unref(question);
}

}  // namespace quorbel::platform::atspi
