#pragma once

// The reads of the AT-SPI service: applications found by pid, their windows
// and elements, roles, names, states and children mapped onto the attribute
// names the logic reads. Private to the backend.
#include <atspi/atspi-constants.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
              std::function<void(const ObjectRef& app)> found);
  AtspiReader(const AtspiReader&) = delete;
  AtspiReader& operator=(const AtspiReader&) = delete;

  AXElement systemWide();
  AXElement application(std::int32_t pid);
  AXCopyResult copyAttributeValue(const AXElement& element, std::string_view attribute);
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value);
  AXError performAction(const AXElement& element, std::string_view action);
  AXError setMessagingTimeout(double seconds);

 private:
  // Asks about an element: the question is not sent for one seen on an
  // earlier connection.
  DBusMessage* ask(const ObjectRef& object, DBusMessage* question, AXError& error) {
    return core_->ask(question, error, object.generation);
  }
  std::shared_ptr<const AtspiElement> make(Kind kind, std::int32_t pid, ObjectRef ref);
  AXElement wrap(const ObjectRef& object, std::int32_t pid);
  std::optional<ObjectRef> applicationObject(std::int32_t pid, AXError& error);
  void forgetApplication(std::int32_t pid);
  std::optional<std::vector<ObjectRef>> childrenOf(const ObjectRef& object, AXError& error);
  std::vector<AXElement> elementList(const std::vector<ObjectRef>& objects, std::int32_t pid,
                                     std::optional<AtspiRole> role = std::nullopt);
  void readAhead(const std::vector<AXElement>& elements);
  AXCopyResult copyOfApplication(const AtspiElement& data, std::string_view attribute);
  AXCopyResult failApplication(std::int32_t pid, AXError error);
  AXCopyResult state(const AtspiElement& data, AtspiStateType wanted);
  std::optional<AtspiRole> roleOf(const AtspiElement& data, AXError& error);
  AXCopyResult textOf(const ObjectRef& object, DBusMessage* question);
  std::optional<std::vector<ObjectRef>> matches(const ObjectRef& object, std::initializer_list<AtspiRole> roles,
                                                bool subtree, AXError& error);
  AXCopyResult children(const AtspiElement& data);
  AXCopyResult copyOfNode(const AtspiElement& data, std::string_view attribute);
  // A new connection: what was found on the last one means nothing now.
  void followConnection();

  std::shared_ptr<AtspiCore> core_;
  AtspiOptions options_;
  std::function<void(const ObjectRef&)> found_;
  std::uint64_t generation_ = 0;                // of what is kept below; under the core's lock
  std::map<std::int32_t, ObjectRef> apps_;      // under the core's lock
  std::map<std::pair<std::string, std::string>, std::weak_ptr<const AtspiElement>> handles_;  // under the core's lock
  std::size_t purgeAt_ = 256;
};

}  // namespace quorbel::platform::atspi
