#include "platform/accessibility/atspi/atspi_accessibility.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/accessibility/atspi/a11y_bus.h"
#include "platform/accessibility/atspi/a11y_trust.h"
#include "platform/accessibility/atspi/atspi_element.h"
#include "platform/accessibility/atspi/atspi_reader.h"
#include "platform/accessibility/atspi/atspi_watch.h"
#include "platform/accessibility/trust_changes.h"

namespace quorbel::platform {
namespace {

using atspi::AtspiCore;
using atspi::AtspiReader;
using atspi::AtspiWatch;
using atspi::ObjectRef;

// While the accessibility bus is away, how long the session bus is given to
// tell where it is now, at most once a second, under the service's lock
// (and never longer than the read that wants it has left).
constexpr int relocateTimeoutMs = 500;

// The service: reads, and browsers switched on as they are first seen or
// join the bus, while the desktop's switch says this process may read.
class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility(std::shared_ptr<AtspiCore> core, const AtspiOptions& options, bool switchOn)
      : core_(std::move(core)),
        watch_(core_, options, [this] { return trust_.current(); },
               options.clock != nullptr ? *options.clock : SystemClock::shared()),
        reader_(core_, options, [this](const ObjectRef& app) { watch_.wake(app); }),
        trust_(switchOn) {
    trust_.listen([this](bool on) {
      watch_.switchTurned(on);
      accessibilityTrustMayHaveChanged();
    });
  }
  // The watch stops before the trust it asks goes.
  ~AtspiAccessibility() override { watch_.stop(); }

  AXElement systemWide() override { return reader_.systemWide(); }
  AXElement application(std::int32_t pid) override { return reader_.application(pid); }
  AXCopyResult copyAttributeValue(const AXElement& element, std::string_view attribute) override {
    return reader_.copyAttributeValue(element, attribute);
  }
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) override {
    return reader_.setAttributeValue(element, attribute, value);
  }
  AXError performAction(const AXElement& element, std::string_view action) override {
    return reader_.performAction(element, action);
  }
  AXError setMessagingTimeout(const AXElement& /*element*/, double seconds) override {
    return reader_.setMessagingTimeout(seconds);
  }
  // The switch on is not enough: while the bus is away nothing can be read,
  // and the browsers started meanwhile are only on the bus that came back.
  bool isProcessTrusted() override {
    const bool switchOn = trust_.current();
    return switchOn && core_->connection.usable();
  }

  std::uint64_t calls() const { return core_->calls.load(); }
  std::uint64_t wakes() const { return watch_.wakes(); }
  void watchForBrowsers() { watch_.start(); }
  void stopWatching() { watch_.stop(); }

 private:
  std::shared_ptr<AtspiCore> core_;
  AtspiWatch watch_;  // before the reader, which tells it of applications it finds
  AtspiReader reader_;
  // "May we read other applications" is the desktop's assistive-technologies
  // switch: browsers join the bus only where it is on. Last, so that it
  // stops telling the watch first.
  A11yBusTrust trust_;
};

}  // namespace

std::uint64_t atspiCallCount(const Accessibility& service) {
  const auto* atspi = dynamic_cast<const AtspiAccessibility*>(&service);
  return atspi != nullptr ? atspi->calls() : 0;
}

std::uint64_t atspiWakeCount(const Accessibility& service) {
  const auto* atspi = dynamic_cast<const AtspiAccessibility*>(&service);
  return atspi != nullptr ? atspi->wakes() : 0;
}

void stopAtspiWatch(Accessibility& service) {
  if (auto* atspi = dynamic_cast<AtspiAccessibility*>(&service)) atspi->stopWatching();
}

std::shared_ptr<Accessibility> makeAtspiAccessibility(AtspiOptions options) {
  if (!accessibilityBusAnswers(options.busTimeoutMs)) return nullptr;
  const bool switchOn = accessibilityEnabled(options.busTimeoutMs).value_or(false);
  auto core = std::make_shared<AtspiCore>(options.clock != nullptr ? *options.clock : SystemClock::shared(),
                                          [](int timeoutMs) {
                                            return accessibilityBusAddress(std::min(timeoutMs, relocateTimeoutMs));
                                          });
  {
    std::lock_guard lock(core->mutex);
    core->connection.current(std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busTimeoutMs));
  }
  auto service = std::make_shared<AtspiAccessibility>(std::move(core), options, switchOn);
  service->watchForBrowsers();
  return service;
}

}  // namespace quorbel::platform
