#pragma once

// The reads of the AT-SPI service: applications found by pid, their windows
// and elements, roles, names, states and children mapped onto the attribute
// names the logic reads. Private to the backend.
#include <atspi/atspi.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/accessibility/atspi/atspi_element.h"

namespace quorbel::platform::atspi {

class AtspiReader {
 public:
  // `found` is told, under the core's lock, of the application behind every
  // read of an application element.
  AtspiReader(std::shared_ptr<AtspiCore> core, const AtspiOptions& options,
              std::function<void(AtspiAccessible*)> found);
  AtspiReader(const AtspiReader&) = delete;
  AtspiReader& operator=(const AtspiReader&) = delete;

  AXElement systemWide();
  AXElement application(std::int32_t pid);
  AXCopyResult copyAttributeValue(const AXElement& element, std::string_view attribute);
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value);
  AXError performAction(const AXElement& element, std::string_view action);
  AXError setMessagingTimeout(double seconds);

 private:
  std::shared_ptr<const AtspiElement> make(Kind kind, std::int32_t pid, AtspiAccessible* object);
  AXElement wrap(AtspiAccessible* object, std::int32_t pid);
  AtspiAccessible* applicationObject(std::int32_t pid, AXError& error);
  void forgetApplication(std::int32_t pid);
  std::optional<std::vector<AtspiAccessible*>> childrenOf(AtspiAccessible* object, AXError& error);
  std::vector<AXElement> elementList(std::vector<AtspiAccessible*>& objects, std::int32_t pid,
                                     std::optional<AtspiRole> role = std::nullopt);
  void readAhead(const std::vector<AXElement>& elements);
  AXCopyResult copyOfApplication(const AtspiElement& data, std::string_view attribute);
  AXCopyResult failApplication(std::int32_t pid, AXError error);
  AXCopyResult state(const AtspiElement& data, AtspiStateType wanted);
  AtspiRole roleOf(const AtspiElement& data, GError** gerror = nullptr);
  std::optional<std::vector<AtspiAccessible*>> matches(AtspiAccessible* object, std::initializer_list<AtspiRole> roles,
                                                       bool subtree, AXError& error);
  AXCopyResult children(const AtspiElement& data);
  AXCopyResult copyOfNode(const AtspiElement& data, std::string_view attribute);

  template <class T>
  T counted(T result) {
    return core_->counted(result);
  }

  std::shared_ptr<AtspiCore> core_;
  AtspiOptions options_;
  std::function<void(AtspiAccessible*)> found_;
  std::map<std::int32_t, AtspiAccessible*> apps_;  // under the core's lock
  std::unordered_map<AtspiAccessible*, std::weak_ptr<const AtspiElement>> handles_;  // under the core's lock
  std::size_t purgeAt_ = 256;
  int timeoutMs_ = 250;  // as the library's; under the core's lock
};

}  // namespace quorbel::platform::atspi
