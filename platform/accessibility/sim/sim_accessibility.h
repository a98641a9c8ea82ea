#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/accessibility/accessibility.h"

namespace quorbel::platform {

class ManualClock;

// One element of a simulated application: its attributes (texts, Booleans,
// numbers), its children, and the faults its reads show.
struct SimAXNode {
  using Scalar = std::variant<std::string, bool, double>;
  std::map<std::string, Scalar, std::less<>> attributes;
  std::vector<std::shared_ptr<SimAXNode>> children;
  std::map<std::string, AXError, std::less<>> failures;  // attribute -> failure code
  std::set<std::string, std::less<>> hangs;              // attributes that never answer
};

// One simulated application: its windows and which of them is main and
// focused; faults on the application element's own attributes.
struct SimAXApplication {
  std::vector<std::shared_ptr<SimAXNode>> windows;
  std::optional<std::size_t> mainWindow;
  std::optional<std::size_t> focusedWindow;
  std::map<std::string, AXError, std::less<>> failures;
  std::set<std::string, std::less<>> hangs;
  // Settable attributes of the application element itself
  // ("AXEnhancedUserInterface", "AXFrontmost", ...).
  std::map<std::string, SimAXNode::Scalar, std::less<>> attributes;
};

// Reads one application fixture (see data/accessibility/). A malformed
// fixture throws std::runtime_error naming `source` and the element.
SimAXApplication loadAXApplication(const nlohmann::json& fixture, const std::string& source);
SimAXApplication loadAXApplicationFile(const std::filesystem::path& file);

// The accessibility service over simulated applications. Calls are served
// one at a time; each may cost virtual time on the injected clock, and a hang
// costs the messaging timeout and then fails, as a frozen application would.
class SimAccessibility final : public Accessibility {
 public:
  // Without a clock, calls cost no time and hangs fail at once.
  explicit SimAccessibility(ManualClock* clock = nullptr);

  // The world file's "accessibility" section: {"trusted": Bool,
  // "applications": [{"pid": N, "fixture": "<file relative to base>"} or
  // {"pid": N, <fixture inline>}]}.
  void loadWorld(const nlohmann::json& section, const std::filesystem::path& base);

  void setApplication(std::int32_t pid, SimAXApplication application);
  void removeApplication(std::int32_t pid);
  void setTrusted(bool trusted);
  // Virtual seconds each attribute call costs.
  void setCallCost(double seconds);
  // Every call on that application's elements hangs (0: no application hangs).
  void hangApplication(std::int32_t pid);
  // Makes every call after this wait (really, on its thread) until released;
  // lets real-thread tests hold a read in the middle.
  void holdCalls();
  void releaseCalls();
  // Calls currently waiting at the hold.
  int heldCalls() const;

  int callCount() const;
  int callCount(std::string_view attribute) const;
  int trustChecks() const;
  void resetCounts();
  double messagingTimeout(std::int32_t pid) const;
  std::vector<std::string> performedActions() const;
  // Every attribute written, in order: "<pid>:<attribute>=<value>".
  std::vector<std::string> attributeWrites() const;

  AXElement systemWide() override;
  AXElement application(std::int32_t pid) override;
  AXCopyResult copyAttributeValue(const AXElement& element, std::string_view attribute) override;
  AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                            const AXValue& value) override;
  AXError performAction(const AXElement& element, std::string_view action) override;
  std::vector<std::string> copyAttributeNames(const AXElement& element) override;
  AXError setMessagingTimeout(const AXElement& element, double seconds) override;
  bool isProcessTrusted() override;

 private:
  void waitAtHold(std::unique_lock<std::mutex>& lock);
  void spend(double seconds);
  AXCopyResult copyLocked(const AXElement& element, std::string_view attribute, bool& hung);

  ManualClock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::mutex callMutex_;  // one call at a time, as the real service
  std::map<std::int32_t, SimAXApplication> applications_;
  bool trusted_ = false;
  double callCost_ = 0;
  std::int32_t hangingPid_ = 0;
  bool holding_ = false;
  int held_ = 0;
  double defaultTimeout_ = 6.0;  // what a desktop service waits before its own time-out
  std::map<std::int32_t, double> timeouts_;
  int calls_ = 0;
  int trustChecks_ = 0;
  std::map<std::string, int, std::less<>> callsByAttribute_;
  std::vector<std::string> actions_;
  std::vector<std::string> writes_;
};

}  // namespace quorbel::platform
