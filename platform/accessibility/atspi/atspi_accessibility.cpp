#include "platform/accessibility/atspi/atspi_accessibility.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/accessibility/atspi/a11y_bus.h"
#include "platform/accessibility/atspi/a11y_trust.h"
#include "platform/accessibility/atspi/atspi_roles.h"
#include "platform/runloop/thread_queue.h"

namespace quorbel::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// "AXSelected" and "AXFocused" are read one after the other from one state
// set; the set is kept this long so the pair costs one round trip.
constexpr auto stateMemo = std::chrono::milliseconds(50);

// Every libatspi call is made under this lock, on whichever thread asks, and
// the library's own messages are dispatched on a context only we iterate, so
// no other thread (a Qt main loop over GLib, say) ever runs its code.
struct AtspiCore {
  std::recursive_mutex mutex;
  GMainContext* context = nullptr;
};

enum class Kind { systemWide, application, node };

class AtspiElement final : public AXElementData {
 public:
  AtspiElement(std::shared_ptr<AtspiCore> core, Kind kind, std::int32_t pid, AtspiAccessible* object)
      : core_(std::move(core)), kind_(kind), pid_(pid), object_(object) {}
  ~AtspiElement() override {
    if (object_ == nullptr) return;
    std::lock_guard lock(core_->mutex);
    g_object_unref(object_);
  }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  std::int32_t pid() const override { return pid_; }
  const void* identity() const override { return object_ != nullptr ? static_cast<const void*>(object_) : this; }
  Kind kind() const { return kind_; }
  AtspiAccessible* object() const { return object_; }

  // Under the core's lock only.
  mutable std::optional<std::pair<SteadyClock::time_point, AtspiStateSet*>> states;
  void dropStates() const {
    if (states) g_object_unref(states->second);
    states.reset();
  }

 private:
  std::shared_ptr<AtspiCore> core_;
  Kind kind_;
  std::int32_t pid_;
  AtspiAccessible* object_;  // owned reference; null for the system-wide and by-pid elements
};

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

AXCopyResult fail(AXError error) { return AXCopyResult{error, {}}; }
AXCopyResult ok(AXValue value) { return AXCopyResult{AXError::success, std::move(value)}; }

class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility(std::shared_ptr<AtspiCore> core, AtspiOptions options, bool switchOn)
      : core_(std::move(core)), options_(options), trust_(switchOn) {}

  AXElement systemWide() override { return AXElement(make(Kind::systemWide, 0, nullptr)); }
  AXElement application(std::int32_t pid) override { return AXElement(make(Kind::application, pid, nullptr)); }

  AXCopyResult copyAttributeValue(const AXElement& element, std::string_view attribute) override {
    const auto* data = dynamic_cast<const AtspiElement*>(element.data());
    if (data == nullptr) return fail(AXError::illegalArgument);
    std::lock_guard lock(core_->mutex);
    drain();
    switch (data->kind()) {
      case Kind::systemWide: return fail(AXError::attributeUnsupported);
      case Kind::application: return copyOfApplication(*data, attribute);
      case Kind::node: return copyOfNode(*data, attribute);
    }
    return fail(AXError::failure);
  }

  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) override {
    const auto* data = dynamic_cast<const AtspiElement*>(element.data());
    if (data == nullptr) return AXError::illegalArgument;
    if (data->kind() != Kind::node) return AXError::attributeUnsupported;
    std::lock_guard lock(core_->mutex);
    drain();
    if (attribute == "AXFocused" && std::holds_alternative<bool>(value) && std::get<bool>(value)) {
      AtspiComponent* component = atspi_accessible_get_component_iface(data->object());
      if (component == nullptr) return AXError::attributeUnsupported;
      GError* error = nullptr;
      const gboolean done = counted(atspi_component_grab_focus(component, &error));
      g_object_unref(component);
      return done != FALSE ? AXError::success : errorOf(error);
    }
    // Nothing else has a faithful AT-SPI form (no enhanced interface switch,
    // no writable selection flag): the attribute is absent, never faked.
    return AXError::attributeUnsupported;
  }

  AXError performAction(const AXElement& element, std::string_view action) override {
    const auto* data = dynamic_cast<const AtspiElement*>(element.data());
    if (data == nullptr) return AXError::illegalArgument;
    if (data->kind() != Kind::node) return AXError::actionUnsupported;
    std::lock_guard lock(core_->mutex);
    drain();
    AtspiAction* actions = atspi_accessible_get_action_iface(data->object());
    if (actions == nullptr) return AXError::actionUnsupported;
    GError* error = nullptr;
    const gint count = counted(atspi_action_get_n_actions(actions, &error));
    if (count < 0) {
      g_object_unref(actions);
      return errorOf(error);
    }
    gint chosen = -1;
    for (gint i = 0; i < count && chosen < 0; ++i) {
      gchar* name = counted(atspi_action_get_action_name(actions, i, nullptr));
      const std::string text = foreignText(name, 256);
      g_free(name);
      const bool press = action == "AXPress" && (text == "click" || text == "press" || text == "doDefault" ||
                                                 text == "activate" || text == "jump");
      if (press || text == action) chosen = i;
    }
    AXError result = AXError::actionUnsupported;
    if (chosen >= 0) {
      error = nullptr;
      result = counted(atspi_action_do_action(actions, chosen, &error)) != FALSE ? AXError::success : errorOf(error);
    }
    g_object_unref(actions);
    return result;
  }

  AXError setMessagingTimeout(const AXElement& /*element*/, double seconds) override {
    if (!(seconds > 0) || !std::isfinite(seconds)) return AXError::illegalArgument;
    const double ms = std::min(seconds * 1000.0, 3'600'000.0);
    std::lock_guard lock(core_->mutex);
    // Both values: the second one governs an application seen for the first
    // time, which otherwise waits 15 s.
    atspi_set_timeout(static_cast<gint>(std::ceil(ms)), static_cast<gint>(std::ceil(ms)));
    return AXError::success;
  }

  std::uint64_t calls() const { return calls_.load(); }
  std::uint64_t wakes() const { return wakes_.load(); }

  void watchForBrowsers() {
    if (!options_.wakeBrowsers || !options_.watchForBrowsers) return;
    watch_ = std::make_unique<ThreadQueue>("atspi-watch");
    // The queue is the last member: it stops before anything the task uses.
    watchTimer_ = watch_->repeating(1.0, [this] { sweep(); });
    watch_->post([this] { sweep(); });
  }

  bool isProcessTrusted() override { return trust_.current(); }

 private:
  std::shared_ptr<const AtspiElement> make(Kind kind, std::int32_t pid, AtspiAccessible* object) {
    return std::make_shared<AtspiElement>(core_, kind, pid, object);
  }

  // Takes the reference. One live element always gets the same handle, so a
  // walk can tell an element it has already seen.
  AXElement wrap(AtspiAccessible* object, std::int32_t pid) {
    if (auto it = handles_.find(object); it != handles_.end()) {
      if (auto alive = it->second.lock()) {
        g_object_unref(object);
        return AXElement(std::move(alive));
      }
    }
    auto element = make(Kind::node, pid, object);
    handles_[object] = element;
    if (handles_.size() > purgeAt_) {
      std::erase_if(handles_, [](const auto& entry) { return entry.second.expired(); });
      purgeAt_ = 2 * handles_.size() + 256;
    }
    return AXElement(std::move(element));
  }

  void drain() {
    while (g_main_context_iteration(core_->context, FALSE) != FALSE) {
    }
  }

  // The application's element on the bus: the desktop's child with that pid.
  // Found by a scan (AT-SPI has no lookup by pid) and kept until it fails.
  AtspiAccessible* applicationObject(std::int32_t pid, AXError& error) {
    if (auto it = apps_.find(pid); it != apps_.end()) return it->second;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) {
      error = AXError::cannotComplete;
      return nullptr;
    }
    GError* gerror = nullptr;
    const gint count = counted(atspi_accessible_get_child_count(desktop, &gerror));
    if (count < 0) {
      g_object_unref(desktop);
      error = errorOf(gerror);
      return nullptr;
    }
    AtspiAccessible* found = nullptr;
    for (gint i = 0; i < count && found == nullptr; ++i) {
      AtspiAccessible* child = counted(atspi_accessible_get_child_at_index(desktop, i, nullptr));
      if (child == nullptr) continue;
      const guint childPid = counted(atspi_accessible_get_process_id(child, nullptr));
      if (childPid != 0 && static_cast<std::int32_t>(childPid) == pid) {
        found = child;
      } else {
        g_object_unref(child);
      }
    }
    g_object_unref(desktop);
    if (found == nullptr) {
      error = AXError::invalidUIElement;  // not running, or not accessible
      return nullptr;
    }
    apps_[pid] = found;
    wake(found);
    return found;
  }

  // The desktop's applications that joined since the last look: each new
  // one that is a browser is switched on at once.
  void sweep() {
    if (!trust_.current()) return;  // with the switch off no browser joins
    std::lock_guard lock(core_->mutex);
    drain();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return;
    const gint count = counted(atspi_accessible_get_child_count(desktop, nullptr));
    for (gint i = 0; i < count && i < 512; ++i) {
      AtspiAccessible* child = counted(atspi_accessible_get_child_at_index(desktop, i, nullptr));
      if (child == nullptr) continue;
      const AtspiApplication* owner = child->parent.app;
      if (owner != nullptr && owner->bus_name != nullptr && !woken_.contains(owner->bus_name) &&
          seen_.insert(owner->bus_name).second) {
        if (seen_.size() > 1024) seen_ = {owner->bus_name};
        const guint pid = counted(atspi_accessible_get_process_id(child, nullptr));
        if (pid > 0 && options_.watchForBrowsers(static_cast<std::int32_t>(pid))) wake(child);
      }
      g_object_unref(child);
    }
    g_object_unref(desktop);
  }

  // A Chromium-family browser joins the bus with its windows' frames only;
  // it builds the tab tree once an assistive technology shows interest, and
  // a client asking for an object's attributes is what switches that on (a
  // screen reader does it at once). So the first sight of such a browser
  // asks for its application's attributes, once per running instance: its
  // connection's unique name is never handed out again, so a browser
  // started anew, even under the same pid, is asked again, and one looked
  // up again after a failed call is not.
  void wake(AtspiAccessible* app) {
    if (!options_.wakeBrowsers) return;
    const AtspiApplication* owner = app->parent.app;
    if (owner == nullptr || owner->bus_name == nullptr) return;
    if (!woken_.insert(owner->bus_name).second) return;
    if (woken_.size() > 1024) woken_ = {owner->bus_name};  // a long life of many browser starts
    gchar* toolkit = counted(atspi_accessible_get_toolkit_name(app, nullptr));
    const bool chromium = toolkit != nullptr && g_ascii_strcasecmp(toolkit, "Chromium") == 0;
    g_free(toolkit);
    if (!chromium) return;
    // The answer does not matter; a call that timed out still reached it.
    GHashTable* attributes = counted(atspi_accessible_get_attributes(app, nullptr));
    if (attributes != nullptr) g_hash_table_unref(attributes);
    wakes_.fetch_add(1);
  }

  void forgetApplication(std::int32_t pid) {
    if (auto it = apps_.find(pid); it != apps_.end()) {
      g_object_unref(it->second);
      apps_.erase(it);
    }
  }

  std::optional<std::vector<AtspiAccessible*>> childrenOf(AtspiAccessible* object, AXError& error) {
    GError* gerror = nullptr;
    const gint count = counted(atspi_accessible_get_child_count(object, &gerror));
    if (count < 0) {
      error = errorOf(gerror);
      return std::nullopt;
    }
    std::vector<AtspiAccessible*> children;
    children.reserve(static_cast<std::size_t>(std::min(count, 4096)));
    for (gint i = 0; i < count && i < 4096; ++i) {
      AtspiAccessible* child = counted(atspi_accessible_get_child_at_index(object, i, nullptr));
      // A child that is the element itself would send a walk round in a circle.
      if (child == object) {
        g_object_unref(child);
      } else if (child != nullptr) {
        children.push_back(child);
      }
    }
    return children;
  }

  AXValue elementList(std::vector<AtspiAccessible*>& objects, std::int32_t pid) {
    std::vector<AXElement> elements;
    elements.reserve(objects.size());
    for (AtspiAccessible* object : objects) elements.push_back(wrap(object, pid));
    objects.clear();
    return elements;
  }

  static bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
  }

  AXCopyResult copyOfApplication(const AtspiElement& data, std::string_view attribute) {
    AXError error = AXError::success;
    AtspiAccessible* app = applicationObject(data.pid(), error);
    if (app == nullptr) return fail(error);
    if (attribute == "AXRole") return ok(std::string("AXApplication"));
    if (attribute == "AXTitle") {
      GError* gerror = nullptr;
      gchar* name = counted(atspi_accessible_get_name(app, &gerror));
      if (name == nullptr) return failApplication(data.pid(), errorOf(gerror));
      std::string text = foreignText(name);
      g_free(name);
      return ok(std::move(text));
    }
    const bool windows = attribute == "AXWindows" || attribute == "AXChildren";
    const bool main = attribute == "AXMainWindow" || attribute == "AXFocusedWindow";
    if (!windows && !main) return fail(AXError::attributeUnsupported);

    auto children = childrenOf(app, error);
    if (!children) return failApplication(data.pid(), error);
    std::vector<AtspiAccessible*> frames;
    for (AtspiAccessible* child : *children) {
      if (isWindowRole(counted(atspi_accessible_get_role(child, nullptr)))) {
        frames.push_back(child);
      } else {
        g_object_unref(child);
      }
    }
    if (windows) return ok(elementList(frames, data.pid()));
    // The main and the focused window: the active frame, else the first.
    std::size_t chosen = frames.size();
    for (std::size_t i = 0; i < frames.size() && chosen == frames.size(); ++i) {
      AtspiStateSet* states = counted(atspi_accessible_get_state_set(frames[i]));
      if (states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE) != FALSE) chosen = i;
      if (states != nullptr) g_object_unref(states);
    }
    if (frames.empty()) return fail(AXError::noValue);
    if (chosen == frames.size()) chosen = 0;
    AtspiAccessible* window = frames[chosen];
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i != chosen) g_object_unref(frames[i]);
    }
    return ok(wrap(window, data.pid()));
  }

  AXCopyResult failApplication(std::int32_t pid, AXError error) {
    // A stale entry (the browser restarted under the same pid, or left the
    // bus) is looked up afresh on the next read.
    if (error == AXError::invalidUIElement) forgetApplication(pid);
    return fail(error);
  }

  AXCopyResult text(gchar* value, GError* gerror) {
    if (value == nullptr) return fail(errorOf(gerror));
    std::string result = foreignText(value);
    g_free(value);
    return ok(std::move(result));
  }

  AXCopyResult state(const AtspiElement& data, AtspiStateType wanted) {
    const auto now = SteadyClock::now();
    if (!data.states || now - data.states->first > stateMemo) {
      data.dropStates();
      AtspiStateSet* states = counted(atspi_accessible_get_state_set(data.object()));
      if (states == nullptr) return fail(AXError::cannotComplete);
      data.states.emplace(now, states);
    }
    AtspiStateSet* states = data.states->second;
    if (atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT) != FALSE) {
      data.dropStates();
      return fail(AXError::invalidUIElement);
    }
    return ok(atspi_state_set_contains(states, wanted) != FALSE);
  }

  // The window's children as the tab walk needs them: its tab strips and
  // tool bars, found in one round trip each where the browser offers a
  // Collection; the element-by-element list where it does not.
  std::optional<std::vector<AtspiAccessible*>> matches(AtspiAccessible* object, std::initializer_list<AtspiRole> roles) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(object);
    if (collection == nullptr) return std::nullopt;
    GArray* roleArray = g_array_new(FALSE, FALSE, sizeof(gint));
    for (AtspiRole role : roles) {
      const gint value = static_cast<gint>(role);
      g_array_append_val(roleArray, value);
    }
    AtspiMatchRule* rule = atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_ALL, roleArray, ATSPI_Collection_MATCH_ANY,
                                                nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    g_array_unref(roleArray);
    GError* gerror = nullptr;
    GArray* found = counted(atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 400,
                                                 TRUE, &gerror));
    g_object_unref(rule);
    g_object_unref(collection);
    if (found == nullptr) {
      if (gerror != nullptr) g_error_free(gerror);
      return std::nullopt;
    }
    std::vector<AtspiAccessible*> result;
    for (guint i = 0; i < found->len; ++i) {
      AtspiAccessible* match = g_array_index(found, AtspiAccessible*, i);
      if (match == nullptr) continue;
      if (match == object || result.size() >= 400) {
        g_object_unref(match);
      } else {
        result.push_back(match);
      }
    }
    g_array_free(found, TRUE);
    return result;
  }

  AXCopyResult children(const AtspiElement& data) {
    AtspiAccessible* object = data.object();
    const AtspiRole role = counted(atspi_accessible_get_role(object, nullptr));
    std::optional<std::vector<AtspiAccessible*>> fast;
    if (!options_.collections) {
      // the element-by-element list only
    } else if (isWindowRole(role)) {
      fast = matches(object, {ATSPI_ROLE_PAGE_TAB_LIST, ATSPI_ROLE_TOOL_BAR});
    } else if (role == ATSPI_ROLE_TOOL_BAR) {
      fast = matches(object, {ATSPI_ROLE_ENTRY, ATSPI_ROLE_COMBO_BOX});
    }
    if (fast && fast->empty()) fast.reset();  // nothing found that way: walk for real
    if (fast) {
      // A tab strip inside a tool bar is listed once, under the window.
      return ok(elementList(*fast, data.pid()));
    }
    AXError error = AXError::success;
    auto list = childrenOf(object, error);
    if (!list) return fail(error);
    return ok(elementList(*list, data.pid()));
  }

  AXCopyResult copyOfNode(const AtspiElement& data, std::string_view attribute) {
    AtspiAccessible* object = data.object();
    GError* gerror = nullptr;
    if (attribute == "AXRole") {
      const AtspiRole role = counted(atspi_accessible_get_role(object, &gerror));
      if (role == ATSPI_ROLE_INVALID) return fail(errorOf(gerror));
      if (gerror != nullptr) g_error_free(gerror);
      return ok(std::string(axRoleForAtspiRole(static_cast<int>(role))));
    }
    if (attribute == "AXTitle") return text(counted(atspi_accessible_get_name(object, &gerror)), gerror);
    if (attribute == "AXDescription") return text(counted(atspi_accessible_get_description(object, &gerror)), gerror);
    if (attribute == "AXRoleDescription") {
      return text(counted(atspi_accessible_get_localized_role_name(object, &gerror)), gerror);
    }
    if (attribute == "AXSelected") return state(data, ATSPI_STATE_SELECTED);
    if (attribute == "AXFocused") return state(data, ATSPI_STATE_FOCUSED);
    if (attribute == "AXChildren") return children(data);
    if (attribute == "AXValue") {
      if (counted(atspi_accessible_get_role(object, nullptr)) == ATSPI_ROLE_PASSWORD_TEXT) {
        return fail(AXError::attributeUnsupported);  // never read what the user types as a secret
      }
      AtspiText* textIface = atspi_accessible_get_text_iface(object);
      if (textIface == nullptr) return fail(AXError::attributeUnsupported);
      gchar* value = counted(atspi_text_get_text(textIface, 0, -1, &gerror));
      g_object_unref(textIface);
      return text(value, gerror);
    }
    if (attribute == "AXIdentifier") {
      GHashTable* attributes = counted(atspi_accessible_get_attributes(object, &gerror));
      if (attributes == nullptr) return fail(errorOf(gerror));
      const auto* klass = static_cast<const gchar*>(g_hash_table_lookup(attributes, "class"));
      AXCopyResult result = klass != nullptr ? ok(foreignText(klass, 1024)) : fail(AXError::noValue);
      g_hash_table_unref(attributes);
      return result;
    }
    // "AXSubrole", a numeric "AXValue" and the rest have no AT-SPI form.
    return fail(AXError::attributeUnsupported);
  }

  // Counts one call that may go to the bus.
  template <class T>
  T counted(T result) {
    calls_.fetch_add(1);
    return result;
  }

  std::shared_ptr<AtspiCore> core_;
  AtspiOptions options_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> wakes_{0};
  std::unordered_set<std::string> woken_;  // bus names; under the core's lock
  std::unordered_set<std::string> seen_;   // bus names the watch looked at; under the core's lock
  std::map<std::int32_t, AtspiAccessible*> apps_;  // under the core's lock
  std::unordered_map<AtspiAccessible*, std::weak_ptr<const AtspiElement>> handles_;  // under the core's lock
  std::size_t purgeAt_ = 256;
  // "May we read other applications" is the desktop's assistive-technologies
  // switch: browsers join the bus only where it is on.
  A11yBusTrust trust_;
  TimerHandle watchTimer_;
  std::unique_ptr<ThreadQueue> watch_;  // last: stops before the members its task reads go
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

std::shared_ptr<Accessibility> makeAtspiAccessibility(AtspiOptions options) {
  if (!accessibilityBusAnswers(3000)) return nullptr;
  const bool switchOn = accessibilityEnabled(3000).value_or(false);
  auto core = std::make_shared<AtspiCore>();
  std::lock_guard lock(core->mutex);
  if (atspi_init() > 1) return nullptr;
  core->context = g_main_context_new();
  atspi_set_main_context(core->context);
  atspi_set_timeout(250, 250);
  auto service = std::make_shared<AtspiAccessibility>(std::move(core), std::move(options), switchOn);
  service->watchForBrowsers();
  return service;
}

}  // namespace quorbel::platform
