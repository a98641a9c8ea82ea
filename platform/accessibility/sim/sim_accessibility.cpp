#include "platform/accessibility/sim/sim_accessibility.h"

#include <stdexcept>

#include "platform/accessibility/trust_changes.h"
#include "platform/runloop/clock.h"

namespace quorbel::platform {

namespace {

enum class Kind { systemWide, application, node };

struct SimElement final : AXElementData {
  SimElement(Kind k, std::int32_t p, std::shared_ptr<SimAXNode> n)
      : kind(k), processID(p), node(std::move(n)) {}
  std::int32_t pid() const override { return processID; }
  const void* identity() const override { return node ? static_cast<const void*>(node.get()) : this; }
  Kind kind;
  std::int32_t processID;
  std::shared_ptr<SimAXNode> node;
};

const SimElement* simElement(const AXElement& element) {
  return dynamic_cast<const SimElement*>(element.data());
}

AXElement nodeElement(std::int32_t pid, const std::shared_ptr<SimAXNode>& node) {
  return AXElement(std::make_shared<SimElement>(Kind::node, pid, node));
}

AXValue toValue(const SimAXNode::Scalar& scalar) {
  return std::visit([](const auto& v) -> AXValue { return v; }, scalar);
}

}  // namespace

SimAccessibility::SimAccessibility(ManualClock* clock) : clock_(clock) {}

void SimAccessibility::loadWorld(const nlohmann::json& section, const std::filesystem::path& base) {
  if (!section.is_object()) throw std::runtime_error("accessibility: not an object");
  bool trusted = section.value("trusted", false);
  std::map<std::int32_t, SimAXApplication> apps;
  if (auto it = section.find("applications"); it != section.end()) {
    if (!it->is_array()) throw std::runtime_error("accessibility.applications: not a list");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const auto& entry = (*it)[i];
      std::string where = "accessibility.applications[" + std::to_string(i) + "]";
      if (!entry.is_object() || !entry.contains("pid") || !entry["pid"].is_number_integer()) {
        throw std::runtime_error(where + ": needs an integer \"pid\"");
      }
      auto pid = entry["pid"].get<std::int32_t>();
      if (auto f = entry.find("fixture"); f != entry.end()) {
        if (!f->is_string()) throw std::runtime_error(where + ".fixture: not a file name");
        apps[pid] = loadAXApplicationFile(base / f->get<std::string>());
      } else {
        apps[pid] = loadAXApplication(entry, where);
      }
    }
  }
  std::lock_guard lock(mutex_);
  applications_ = std::move(apps);
  trusted_ = trusted;
}

void SimAccessibility::setApplication(std::int32_t pid, SimAXApplication application) {
  std::lock_guard lock(mutex_);
  applications_[pid] = std::move(application);
}

void SimAccessibility::removeApplication(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  applications_.erase(pid);
}

void SimAccessibility::setTrusted(bool trusted) {
  {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
  }
  accessibilityTrustMayHaveChanged();
}

void SimAccessibility::setCallCost(double seconds) {
  std::lock_guard lock(mutex_);
  callCost_ = seconds;
}

void SimAccessibility::hangApplication(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  hangingPid_ = pid;
}

void SimAccessibility::holdCalls() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void SimAccessibility::releaseCalls() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

int SimAccessibility::heldCalls() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int SimAccessibility::callCount() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int SimAccessibility::callCount(std::string_view attribute) const {
  std::lock_guard lock(mutex_);
  auto it = callsByAttribute_.find(attribute);
  return it == callsByAttribute_.end() ? 0 : it->second;
}

int SimAccessibility::trustChecks() const {
  std::lock_guard lock(mutex_);
  return trustChecks_;
}

void SimAccessibility::resetCounts() {
  std::lock_guard lock(mutex_);
  calls_ = 0;
  trustChecks_ = 0;
  callsByAttribute_.clear();
}

double SimAccessibility::messagingTimeout(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = timeouts_.find(pid);
  return it == timeouts_.end() ? defaultTimeout_ : it->second;
}

std::vector<std::string> SimAccessibility::performedActions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

AXElement SimAccessibility::systemWide() {
  return AXElement(std::make_shared<SimElement>(Kind::systemWide, 0, nullptr));
}

AXElement SimAccessibility::application(std::int32_t pid) {
  return AXElement(std::make_shared<SimElement>(Kind::application, pid, nullptr));
}

void SimAccessibility::waitAtHold(std::unique_lock<std::mutex>& lock) {
  if (!holding_) return;
  ++held_;
  released_.wait(lock, [this] { return !holding_; });
  --held_;
}

void SimAccessibility::spend(double seconds) {
  if (clock_ != nullptr && seconds > 0) clock_->advance(seconds);
}

AXCopyResult SimAccessibility::copyAttributeValue(const AXElement& element,
                                                  std::string_view attribute) {
  std::lock_guard serial(callMutex_);
  double cost = 0;
  AXCopyResult result;
  {
    std::unique_lock lock(mutex_);
    ++calls_;
    if (auto it = callsByAttribute_.find(attribute); it != callsByAttribute_.end()) {
      ++it->second;
    } else {
      callsByAttribute_.emplace(std::string(attribute), 1);
    }
    waitAtHold(lock);
    cost = callCost_;
    bool hung = false;
    result = copyLocked(element, attribute, hung);
    if (hung) {
      // The caller waited its whole messaging timeout for nothing.
      auto it = timeouts_.find(element.pid());
      cost = it == timeouts_.end() ? defaultTimeout_ : it->second;
      result = {AXError::cannotComplete, {}};
    }
  }
  spend(cost);
  return result;
}

AXCopyResult SimAccessibility::copyLocked(const AXElement& element, std::string_view attribute,
                                          bool& hung) {
  const AXCopyResult hang{AXError::cannotComplete, {}};
  const SimElement* e = simElement(element);
  if (e == nullptr) return {AXError::illegalArgument, {}};
  if (!trusted_) return {AXError::apiDisabled, {}};
  if (e->kind == Kind::systemWide) return {AXError::attributeUnsupported, {}};
  auto appIt = applications_.find(e->processID);
  if (appIt == applications_.end()) return {AXError::cannotComplete, {}};
  const SimAXApplication& app = appIt->second;
  if (hangingPid_ != 0 && hangingPid_ == e->processID) return (hung = true, hang);

  if (e->kind == Kind::application) {
    if (app.hangs.count(attribute) != 0) return (hung = true, hang);
    if (auto f = app.failures.find(attribute); f != app.failures.end()) return {f->second, {}};
    if (attribute == "AXRole") return {AXError::success, std::string("AXApplication")};
    if (attribute == "AXWindows") {
      std::vector<AXElement> windows;
      for (const auto& w : app.windows) windows.push_back(nodeElement(e->processID, w));
      return {AXError::success, std::move(windows)};
    }
    if (attribute == "AXMainWindow" || attribute == "AXFocusedWindow") {
      auto index = attribute == "AXMainWindow" ? app.mainWindow : app.focusedWindow;
      if (!index) return {AXError::noValue, {}};
      return {AXError::success, nodeElement(e->processID, app.windows[*index])};
    }
    if (auto a = app.attributes.find(attribute); a != app.attributes.end()) {
      return {AXError::success, toValue(a->second)};
    }
    return {AXError::attributeUnsupported, {}};
  }

  const SimAXNode& node = *e->node;
  if (node.hangs.count(attribute) != 0) return (hung = true, hang);
  if (auto f = node.failures.find(attribute); f != node.failures.end()) return {f->second, {}};
  if (attribute == "AXChildren") {
    std::vector<AXElement> children;
    children.reserve(node.children.size());
    for (const auto& c : node.children) children.push_back(nodeElement(e->processID, c));
    return {AXError::success, std::move(children)};
  }
  if (auto a = node.attributes.find(attribute); a != node.attributes.end()) {
    return {AXError::success, toValue(a->second)};
  }
  return {AXError::attributeUnsupported, {}};
}

AXError SimAccessibility::setAttributeValue(const AXElement& element, std::string_view attribute,
                                            const AXValue& value) {
  std::lock_guard serial(callMutex_);
  std::lock_guard lock(mutex_);
  const SimElement* e = simElement(element);
  if (e == nullptr) return AXError::illegalArgument;
  if (!trusted_) return AXError::apiDisabled;
  if (e->kind == Kind::systemWide) return AXError::attributeUnsupported;
  SimAXNode::Scalar scalar;
  if (const auto* s = std::get_if<std::string>(&value)) {
    scalar = *s;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    scalar = *b;
  } else if (const auto* d = std::get_if<double>(&value)) {
    scalar = *d;
  } else {
    return AXError::illegalArgument;
  }
  std::string shown;
  if (const auto* s = std::get_if<std::string>(&scalar)) shown = *s;
  else if (const auto* b = std::get_if<bool>(&scalar)) shown = *b ? "true" : "false";
  else shown = std::to_string(std::get<double>(scalar));
  if (e->kind == Kind::application) {
    auto appIt = applications_.find(e->processID);
    if (appIt == applications_.end()) return AXError::cannotComplete;
    appIt->second.attributes[std::string(attribute)] = std::move(scalar);
  } else {
    e->node->attributes[std::string(attribute)] = std::move(scalar);
  }
  writes_.push_back(std::to_string(e->processID) + ":" + std::string(attribute) + "=" + shown);
  return AXError::success;
}

std::vector<std::string> SimAccessibility::copyAttributeNames(const AXElement& element) {
  std::lock_guard serial(callMutex_);
  std::lock_guard lock(mutex_);
  const SimElement* e = simElement(element);
  if (e == nullptr || !trusted_ || e->kind == Kind::systemWide) return {};
  std::vector<std::string> names;
  if (e->kind == Kind::application) {
    auto appIt = applications_.find(e->processID);
    if (appIt == applications_.end()) return {};
    names = {"AXRole", "AXWindows", "AXMainWindow", "AXFocusedWindow"};
    for (const auto& [name, value] : appIt->second.attributes) names.push_back(name);
    return names;
  }
  names.push_back("AXChildren");
  for (const auto& [name, value] : e->node->attributes) names.push_back(name);
  return names;
}

std::vector<std::string> SimAccessibility::attributeWrites() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

AXError SimAccessibility::performAction(const AXElement& element, std::string_view action) {
  std::lock_guard serial(callMutex_);
  std::lock_guard lock(mutex_);
  const SimElement* e = simElement(element);
  if (e == nullptr) return AXError::illegalArgument;
  if (!trusted_) return AXError::apiDisabled;
  if (e->kind != Kind::node) return AXError::actionUnsupported;
  actions_.push_back(std::to_string(e->processID) + ":" + std::string(action));
  return AXError::success;
}

AXError SimAccessibility::setMessagingTimeout(const AXElement& element, double seconds) {
  const SimElement* e = simElement(element);
  if (e == nullptr || seconds < 0) return AXError::illegalArgument;
  std::lock_guard lock(mutex_);
  if (e->kind == Kind::systemWide) {
    defaultTimeout_ = seconds;
  } else {
    timeouts_[e->processID] = seconds;
  }
  return AXError::success;
}

bool SimAccessibility::isProcessTrusted() {
  std::lock_guard lock(mutex_);
  ++trustChecks_;
  return trusted_;
}

}  // namespace quorbel::platform
