#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorbel::platform {

// Result codes of accessibility calls, named after the failures a desktop
// accessibility service reports. Only `success` carries a value.
enum class AXError : std::int32_t {
  success = 0,
  failure,               // the service failed for a reason of its own
  illegalArgument,
  invalidUIElement,      // the element is gone or was never valid
  cannotComplete,        // no answer within the messaging timeout, or the process is gone
  attributeUnsupported,  // the element has no such attribute
  actionUnsupported,
  noValue,               // the attribute exists but holds nothing
  apiDisabled,           // the process is not trusted for accessibility
};

std::string_view axErrorName(AXError error);

// What a backend keeps about one element. Making an element does no I/O: a
// backend finds the live object on first use (by pid for an application).
class AXElementData {
 public:
  virtual ~AXElementData() = default;
  // The process the element belongs to; 0 for the system-wide element.
  virtual std::int32_t pid() const = 0;
  // The live element behind the handle: equal for every handle of one
  // element, however it was reached.
  virtual const void* identity() const { return this; }
};

// A handle on one accessibility element; cheap to copy, safe to hand from
// thread to thread. An empty handle is no element.
class AXElement {
 public:
  AXElement() = default;
  explicit AXElement(std::shared_ptr<const AXElementData> data) : data_(std::move(data)) {}

  explicit operator bool() const { return data_ != nullptr; }
  const AXElementData* data() const { return data_.get(); }
  std::int32_t pid() const { return data_ ? data_->pid() : 0; }
  const void* identity() const { return data_ ? data_->identity() : nullptr; }

  // Same backend object; two handles of one live element made apart may differ.
  bool operator==(const AXElement& other) const { return data_ == other.data_; }

 private:
  std::shared_ptr<const AXElementData> data_;
};

// An attribute's value: an element, a list of elements, a text, a Boolean
// or a number. Attribute names are the service's own ("AXRole",
// "AXChildren", "AXTitle", ...); a backend maps its roles and states onto them.
using AXValue = std::variant<AXElement, std::vector<AXElement>, std::string, bool, double>;

// One attribute read: a value on success, else the failure code.
struct AXCopyResult {
  AXError error = AXError::noValue;
  AXValue value;

  bool ok() const { return error == AXError::success; }
  // The value when it is of that kind and the read succeeded, else null.
  template <class T>
  const T* as() const {
    return ok() ? std::get_if<T>(&value) : nullptr;
  }
};

// The accessibility service of the desktop: elements of applications and
// their windows, read one attribute at a time. Every call blocks at most the
// messaging timeout; calls are served one thread at a time. All members are
// safe to call from any thread.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The element that stands for the whole desktop; its messaging timeout is
  // the process-wide default.
  virtual AXElement systemWide() = 0;
  // The element of the application with that pid. Never fails: a process
  // that is gone or not accessible fails on first use.
  virtual AXElement application(std::int32_t pid) = 0;

  virtual AXCopyResult copyAttributeValue(const AXElement& element, std::string_view attribute) = 0;
  virtual AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                                    const AXValue& value) = 0;
  virtual AXError performAction(const AXElement& element, std::string_view action) = 0;
  // The names of the attributes the element has; empty when it cannot tell.
  virtual std::vector<std::string> copyAttributeNames(const AXElement& element) {
    (void)element;
    return {};
  }

  // How long one call on this element may wait for the application; on the
  // system-wide element, the default for every element. A backend whose
  // service has only one timeout applies it process-wide.
  virtual AXError setMessagingTimeout(const AXElement& element, double seconds) = 0;

  // Whether this process may read other applications' elements. Cheap
  // enough for the main thread: a backend that has to ask its service
  // answers with what it last heard and asks again elsewhere.
  virtual bool isProcessTrusted() = 0;

  // The service chosen at start; until one is installed, a simulated desktop
  // with no accessible applications and no trust.
  static Accessibility& current();
  // Installs the service for the rest of the process. Earlier services stay
  // alive, so references taken from them never dangle.
  static void install(std::shared_ptr<Accessibility> service);
};

}  // namespace quorbel::platform
