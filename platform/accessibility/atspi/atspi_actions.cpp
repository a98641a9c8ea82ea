// The AT-SPI service's two writes: focus given, and an action performed.
#include <string>

#include "platform/accessibility/atspi/atspi_messages.h"
#include "platform/accessibility/atspi/atspi_reader.h"
#include "platform/accessibility/atspi/atspi_roles.h"

namespace quorbel::platform::atspi {

AXError AtspiReader::setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) {
  const auto* data = dynamic_cast<const AtspiElement*>(element.data());
  if (data == nullptr) return AXError::illegalArgument;
  if (data->kind() != Kind::node) return AXError::attributeUnsupported;
  std::lock_guard lock(core_->mutex);
  ReadScope read(*core_);
  followConnection();
  if (attribute == "AXFocused" && std::holds_alternative<bool>(value) && std::get<bool>(value)) {
    AXError error = AXError::success;
    Answer done(ask(data->ref(), questionTo(data->ref(), "org.a11y.atspi.Component", "GrabFocus"), error));
    if (!done) return error;
    return booleanAnswer(done.get).value_or(false) ? AXError::success : AXError::failure;
  }
  // Nothing else has a faithful AT-SPI form (no enhanced interface switch,
  // no writable selection flag): the attribute is absent, never faked.
  return AXError::attributeUnsupported;
}

AXError AtspiReader::performAction(const AXElement& element, std::string_view action) {
  const auto* data = dynamic_cast<const AtspiElement*>(element.data());
  if (data == nullptr) return AXError::illegalArgument;
  if (data->kind() != Kind::node) return AXError::actionUnsupported;
  std::lock_guard lock(core_->mutex);
  ReadScope read(*core_);
  followConnection();
  const ObjectRef& object = data->ref();
  constexpr const char* actionInterface = "org.a11y.atspi.Action";
  AXError error = AXError::success;
  Answer count(ask(object, propertyOf(object, actionInterface, "NActions"), error));
  if (!count) return error == AXError::attributeUnsupported ? AXError::actionUnsupported : error;
  const std::int64_t actions = std::clamp<std::int64_t>(numberAnswer(count.get).value_or(0), 0, 64);
  dbus_int32_t chosen = -1;
  for (dbus_int32_t i = 0; i < actions && chosen < 0; ++i) {
    DBusMessage* get = questionTo(object, actionInterface, "GetName");
    if (get != nullptr) dbus_message_append_args(get, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
    AXError nameError = AXError::success;
    Answer name(ask(object, get, nameError));
    if (!name && nameError == AXError::cannotComplete) return AXError::cannotComplete;
    const std::string text = textAnswer(name.get, 256).value_or("");
    const bool press = action == "AXPress" && (text == "click" || text == "press" || text == "doDefault" ||
                                               text == "activate" || text == "jump");
    if (press || text == action) chosen = i;
  }
  if (chosen < 0) return AXError::actionUnsupported;
  DBusMessage* doIt = questionTo(object, actionInterface, "DoAction");
  if (doIt != nullptr) dbus_message_append_args(doIt, DBUS_TYPE_INT32, &chosen, DBUS_TYPE_INVALID);
  Answer done(ask(object, doIt, error));
  if (!done) return error;
  return booleanAnswer(done.get).value_or(false) ? AXError::success : AXError::failure;
}

}  // namespace quorbel::platform::atspi
