#include "platform/accessibility/atspi/atspi_element.h"

namespace quorbel::platform::atspi {

AXError errorOf(GError* error) {
  if (error == nullptr) return AXError::cannotComplete;  // a stopped peer answers -1/NULL, nothing more
  const std::string message = error->message != nullptr ? error->message : "";
  g_error_free(error);
  if (message.find("NoReply") != std::string::npos || message.find("imeout") != std::string::npos) {
    return AXError::cannotComplete;
  }
  if (message.find("ServiceUnknown") != std::string::npos || message.find("UnknownObject") != std::string::npos ||
      message.find("Disconnected") != std::string::npos) {
    return AXError::invalidUIElement;
  }
  return AXError::failure;
}

}  // namespace quorbel::platform::atspi
