#include "platform/accessibility/atspi/atspi_element.h"

#include <cstring>
#include <vector>

#include "platform/accessibility/atspi/atspi_messages.h"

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

SteadyClock::time_point AtspiCore::due() const {
  return deadline ? *deadline : SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
}

bool AtspiCore::outOfTime() const { return deadline && SteadyClock::now() >= *deadline; }

DBusMessage* AtspiCore::ask(DBusMessage* question, AXError& error, std::uint64_t generation) {
  if (question == nullptr) {
    error = AXError::invalidUIElement;
    return nullptr;
  }
  const SteadyClock::time_point until = due();
  DBusConnection* bus = connection.current(until);
  if (bus == nullptr || (generation != 0 && generation != connection.generation())) {
    dbus_message_unref(question);
    // Nothing can be read while the bus is away; what was seen on an
    // earlier bus is gone for good.
    error = bus == nullptr ? AXError::cannotComplete : AXError::invalidUIElement;
    return nullptr;
  }
  if (msLeft(until) <= 0) {
    dbus_message_unref(question);
    error = AXError::cannotComplete;
    return nullptr;
  }
  calls.fetch_add(1);
  std::vector<DBusMessage*> one;
  one.push_back(question);
  DBusMessage* answer = exchange(bus, std::move(one), until).front();
  if (answer == nullptr) {
    error = AXError::cannotComplete;
  } else if (dbus_message_get_type(answer) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    error = errorOfName(dbus_message_get_error_name(answer));
    dbus_message_unref(answer);
    answer = nullptr;
  }
  return answer;
}

void AtspiCore::tell(DBusMessage* question, std::uint64_t generation) {
  if (question == nullptr) return;
  const SteadyClock::time_point until = due();
  DBusConnection* bus = connection.current(until);
  if (bus != nullptr && (generation == 0 || generation == connection.generation())) {
    calls.fetch_add(1);
    dbus_message_set_no_reply(question, TRUE);
    dbus_connection_send(bus, question, nullptr);
    flushBy(bus, until);
  }
  dbus_message_unref(question);
}

}  // namespace quorbel::platform::atspi
