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
// What was read ahead for a list of children (role, name, description,
// states) answers the walk's reads of them for this long: one read's budget.
constexpr auto readAheadMemo = std::chrono::milliseconds(250);
// A list of children is read with one Collection query and no more than
// this many elements; the first `maxReadAhead` of them are read ahead (a
// walk reads no more elements than that).
constexpr gint maxChildren = 4096;
constexpr std::size_t maxReadAhead = 400;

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

  // Under the core's lock only. An element keeps its role for life; its
  // states, name and description are kept briefly (see `stateMemo` and
  // `readAheadMemo`), so the reads of one walk share one round trip.
  mutable std::optional<AtspiRole> role;
  mutable std::optional<std::pair<SteadyClock::time_point, std::uint64_t>> states;  // until, bits
  struct Texts {
    SteadyClock::time_point until;
    std::string name;
    std::string description;
  };
  mutable std::optional<Texts> texts;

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

std::uint64_t stateBits(const AtspiStateSet* states) { return static_cast<std::uint64_t>(states->states); }
bool hasState(std::uint64_t bits, AtspiStateType state) {
  return static_cast<unsigned>(state) < 64 && (bits & (std::uint64_t{1} << static_cast<unsigned>(state))) != 0;
}

// Questions to one application, sent together and their answers awaited
// together. On a busy machine every round trip waits for the browser and
// then for us to be given a core again, and that wait, not the browser's
// work, is most of a call's cost: n questions asked one after another cost
// n such waits, asked at once about one. Null for a question with no answer
// (an error, a time-out, a closed connection).
std::vector<DBusMessage*> askTogether(DBusConnection* bus, std::vector<DBusMessage*> questions, int timeoutMs) {
  std::vector<DBusPendingCall*> pending(questions.size(), nullptr);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (questions[i] == nullptr) continue;
    if (dbus_connection_send_with_reply(bus, questions[i], &pending[i], timeoutMs) == FALSE) pending[i] = nullptr;
    dbus_message_unref(questions[i]);
  }
  dbus_connection_flush(bus);
  std::vector<DBusMessage*> answers(questions.size(), nullptr);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == nullptr) continue;
    dbus_pending_call_block(pending[i]);
    DBusMessage* answer = dbus_pending_call_steal_reply(pending[i]);
    dbus_pending_call_unref(pending[i]);
    if (answer != nullptr && dbus_message_get_type(answer) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      dbus_message_unref(answer);
      answer = nullptr;
    }
    answers[i] = answer;
  }
  return answers;
}

DBusMessage* question(const AtspiAccessible* object, const char* interface, const char* method) {
  const AtspiApplication* app = object->parent.app;
  if (app == nullptr || app->bus_name == nullptr || object->parent.path == nullptr) return nullptr;
  return dbus_message_new_method_call(app->bus_name, object->parent.path, interface, method);
}

std::optional<std::uint32_t> roleAnswer(DBusMessage* answer) {
  dbus_uint32_t role = 0;
  if (answer == nullptr || dbus_message_get_args(answer, nullptr, DBUS_TYPE_UINT32, &role, DBUS_TYPE_INVALID) == FALSE) {
    return std::nullopt;
  }
  return role;
}

// GetState's two 32-bit words, low word first, as AT-SPI numbers its states.
std::optional<std::uint64_t> statesAnswer(DBusMessage* answer) {
  if (answer == nullptr || std::strcmp(dbus_message_get_signature(answer), "au") != 0) return std::nullopt;
  DBusMessageIter iter;
  DBusMessageIter words;
  dbus_message_iter_init(answer, &iter);
  dbus_message_iter_recurse(&iter, &words);
  std::uint64_t bits = 0;
  for (unsigned shift = 0; shift < 64 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32; shift += 32) {
    dbus_uint32_t word = 0;
    dbus_message_iter_get_basic(&words, &word);
    bits |= static_cast<std::uint64_t>(word) << shift;
    dbus_message_iter_next(&words);
  }
  return bits;
}

// The Accessible interface's properties: its name and description.
std::optional<std::pair<std::string, std::string>> textsAnswer(DBusMessage* answer) {
  if (answer == nullptr || std::strcmp(dbus_message_get_signature(answer), "a{sv}") != 0) return std::nullopt;
  DBusMessageIter iter;
  DBusMessageIter entries;
  dbus_message_iter_init(answer, &iter);
  dbus_message_iter_recurse(&iter, &entries);
  std::optional<std::string> name;
  std::optional<std::string> description;
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    DBusMessageIter variant;
    const char* key = nullptr;
    dbus_message_iter_recurse(&entries, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) continue;
    dbus_message_iter_recurse(&entry, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING) continue;
    const char* value = nullptr;
    dbus_message_iter_get_basic(&variant, &value);
    if (std::strcmp(key, "Name") == 0) name = foreignText(value);
    if (std::strcmp(key, "Description") == 0) description = foreignText(value);
  }
  if (!name || !description) return std::nullopt;
  return std::pair{std::move(*name), std::move(*description)};
}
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
    timeoutMs_ = static_cast<int>(std::ceil(ms));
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

  void stopWatching() {
    watchTimer_.cancel();
    watch_.reset();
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
    // The answer does not matter, so it is not waited for: the browser
    // builds its tree before it answers, a quarter of a second and more on
    // a busy machine, and a read (or this watch) would hold the service
    // that long for nothing.
    DBusMessage* ask = question(app, "org.a11y.atspi.Accessible", "GetAttributes");
    if (ask != nullptr && owner->bus != nullptr) {
      dbus_message_set_no_reply(ask, TRUE);
      counted(dbus_connection_send(owner->bus, ask, nullptr));
      dbus_connection_flush(owner->bus);
    } else {
      GHashTable* attributes = counted(atspi_accessible_get_attributes(app, nullptr));
      if (attributes != nullptr) g_hash_table_unref(attributes);
    }
    if (ask != nullptr) dbus_message_unref(ask);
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

  // `role`: what a query for that one role found, so nobody asks it again.
  std::vector<AXElement> elementList(std::vector<AtspiAccessible*>& objects, std::int32_t pid,
                                     std::optional<AtspiRole> role = std::nullopt) {
    std::vector<AXElement> elements;
    elements.reserve(objects.size());
    for (AtspiAccessible* object : objects) {
      elements.push_back(wrap(object, pid));
      if (role) static_cast<const AtspiElement&>(*elements.back().data()).role = role;
    }
    objects.clear();
    if (options_.readAhead) readAhead(elements);
    return elements;
  }

  // Reads ahead what a walk asks of each listed element (its role, name,
  // description and states) in one exchange with its application, so the
  // walk's reads of a window's elements cost one wait per list instead of a
  // few per element. What does not come back is read the usual way.
  void readAhead(const std::vector<AXElement>& elements) {
    struct Asked {
      const AtspiElement* element;
      std::size_t role;
      std::size_t texts;
      std::size_t states;
    };
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<Asked> asked;
    std::vector<DBusMessage*> questions;
    DBusConnection* bus = nullptr;
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < elements.size() && i < maxReadAhead; ++i) {
      const auto* data = dynamic_cast<const AtspiElement*>(elements[i].data());
      if (data == nullptr || data->object() == nullptr) continue;
      const AtspiApplication* app = data->object()->parent.app;
      if (app == nullptr || app->bus == nullptr || (bus != nullptr && app->bus != bus)) continue;
      bus = app->bus;
      Asked entry{data, none, none, none};
      if (!data->role) {
        entry.role = questions.size();
        questions.push_back(question(data->object(), "org.a11y.atspi.Accessible", "GetRole"));
      }
      if (!data->texts || now >= data->texts->until) {
        entry.texts = questions.size();
        DBusMessage* get = question(data->object(), DBUS_INTERFACE_PROPERTIES, "GetAll");
        const char* interface = "org.a11y.atspi.Accessible";
        if (get != nullptr) dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
        questions.push_back(get);
      }
      if (!data->states || now >= data->states->first) {
        entry.states = questions.size();
        questions.push_back(question(data->object(), "org.a11y.atspi.Accessible", "GetState"));
      }
      asked.push_back(entry);
    }
    if (questions.empty()) return;
    calls_.fetch_add(1);
    auto answers = askTogether(bus, std::move(questions), timeoutMs_);
    const auto until = SteadyClock::now() + readAheadMemo;
    for (const Asked& entry : asked) {
      if (entry.role != none) {
        if (auto role = roleAnswer(answers[entry.role]); role && *role != ATSPI_ROLE_INVALID) {
          entry.element->role = static_cast<AtspiRole>(*role);
        }
      }
      if (entry.texts != none) {
        if (auto texts = textsAnswer(answers[entry.texts])) {
          entry.element->texts.emplace(AtspiElement::Texts{until, std::move(texts->first), std::move(texts->second)});
        }
      }
      if (entry.states != none) {
        if (auto bits = statesAnswer(answers[entry.states])) entry.element->states.emplace(until, *bits);
      }
    }
    for (DBusMessage* answer : answers) {
      if (answer != nullptr) dbus_message_unref(answer);
    }
  }

  // A query the application refused may be asked another way; one it did
  // not answer in time, or an element that is gone, would only fail again.
  static bool worthAskingAgain(AXError error) {
    return error != AXError::cannotComplete && error != AXError::invalidUIElement;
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

    std::optional<std::vector<AtspiAccessible*>> listed;
    if (options_.collections) listed = matches(app, {}, false, error);
    if (!listed && worthAskingAgain(error)) listed = childrenOf(app, error);
    if (!listed) return failApplication(data.pid(), error);
    std::vector<AXElement> frames;
    for (AXElement& child : elementList(*listed, data.pid())) {
      if (isWindowRole(roleOf(static_cast<const AtspiElement&>(*child.data())))) frames.push_back(std::move(child));
    }
    if (windows) return ok(std::move(frames));
    // The main and the focused window: the active frame, else the first.
    if (frames.empty()) return fail(AXError::noValue);
    for (const AXElement& frame : frames) {
      const AXCopyResult active = state(static_cast<const AtspiElement&>(*frame.data()), ATSPI_STATE_ACTIVE);
      if (active.as<bool>() != nullptr && *active.as<bool>()) return ok(frame);
    }
    return ok(frames.front());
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
    if (!data.states || now >= data.states->first) {
      data.states.reset();
      AtspiStateSet* states = counted(atspi_accessible_get_state_set(data.object()));
      if (states == nullptr) return fail(AXError::cannotComplete);
      data.states.emplace(now + stateMemo, stateBits(states));
      g_object_unref(states);
    }
    const std::uint64_t bits = data.states->second;
    if (hasState(bits, ATSPI_STATE_DEFUNCT)) {
      data.states.reset();
      return fail(AXError::invalidUIElement);
    }
    return ok(hasState(bits, wanted));
  }

  // An element's role, asked once for its life.
  AtspiRole roleOf(const AtspiElement& data, GError** gerror = nullptr) {
    if (data.role) return *data.role;
    const AtspiRole role = counted(atspi_accessible_get_role(data.object(), gerror));
    if (role != ATSPI_ROLE_INVALID) data.role = role;
    return role;
  }

  // The name or the description as read ahead, while that is fresh.
  std::optional<std::string> readAheadText(const AtspiElement& data, bool name) {
    if (!data.texts || SteadyClock::now() >= data.texts->until) return std::nullopt;
    return name ? data.texts->name : data.texts->description;
  }

  // The elements under `object` that have one of `roles` (any role when
  // none is given), its whole subtree searched or its children only, in one
  // round trip; nothing where the application offers no Collection, or
  // where the query failed: then `error` says whether asking again another
  // way is worth it (a refused query) or not (no answer, the element gone).
  std::optional<std::vector<AtspiAccessible*>> matches(AtspiAccessible* object, std::initializer_list<AtspiRole> roles,
                                                       bool subtree, AXError& error) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(object);
    if (collection == nullptr) return std::nullopt;
    GArray* roleArray = g_array_new(FALSE, FALSE, sizeof(gint));
    for (AtspiRole role : roles) {
      const gint value = static_cast<gint>(role);
      g_array_append_val(roleArray, value);
    }
    AtspiMatchRule* rule = atspi_match_rule_new(
        nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, roleArray,
        roles.size() == 0 ? ATSPI_Collection_MATCH_ALL : ATSPI_Collection_MATCH_ANY, nullptr,
        ATSPI_Collection_MATCH_ALL, FALSE);
    g_array_unref(roleArray);
    GError* gerror = nullptr;
    GArray* found = counted(atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                         subtree ? 400 : maxChildren, subtree ? TRUE : FALSE,
                                                         &gerror));
    g_object_unref(rule);
    g_object_unref(collection);
    if (found == nullptr) {
      error = errorOf(gerror);
      return std::nullopt;
    }
    std::vector<AtspiAccessible*> result;
    for (guint i = 0; i < found->len; ++i) {
      AtspiAccessible* match = g_array_index(found, AtspiAccessible*, i);
      if (match == nullptr) continue;
      if (match == object || result.size() >= static_cast<std::size_t>(subtree ? 400 : maxChildren)) {
        g_object_unref(match);
      } else {
        result.push_back(match);
      }
    }
    g_array_free(found, TRUE);
    return result;
  }

  // The children as the tab walk needs them: a window's tab strips and tool
  // bars, a tab strip's tabs, a tool bar's text fields, wherever they are
  // below it; any other element's children. Each list is one Collection
  // query where the application offers it, element by element where it
  // does not. A tool bar without a text field (bookmarks) or a tab strip
  // without tabs (an unused vertical one) lists nothing: their buttons and
  // panels are nothing the walk looks for.
  AXCopyResult children(const AtspiElement& data) {
    AtspiAccessible* object = data.object();
    const AtspiRole role = roleOf(data);
    std::optional<std::vector<AtspiAccessible*>> fast;
    AXError error = AXError::success;
    if (!options_.collections) {
      // the element-by-element list only
    } else if (isWindowRole(role)) {
      fast = matches(object, {ATSPI_ROLE_PAGE_TAB_LIST, ATSPI_ROLE_TOOL_BAR}, true, error);
      if (fast && fast->empty()) fast.reset();  // nothing found that way: walk for real
    } else if (role == ATSPI_ROLE_TOOL_BAR) {
      fast = matches(object, {ATSPI_ROLE_ENTRY, ATSPI_ROLE_COMBO_BOX}, true, error);
    } else if (role == ATSPI_ROLE_PAGE_TAB_LIST) {
      fast = matches(object, {ATSPI_ROLE_PAGE_TAB}, true, error);
      if (fast) return ok(elementList(*fast, data.pid(), ATSPI_ROLE_PAGE_TAB));
    } else {
      fast = matches(object, {}, false, error);
    }
    if (fast) {
      // A tab strip inside a tool bar is listed once, under the window.
      return ok(elementList(*fast, data.pid()));
    }
    if (!worthAskingAgain(error)) return fail(error);
    auto list = childrenOf(object, error);
    if (!list) return fail(error);
    return ok(elementList(*list, data.pid()));
  }

  AXCopyResult copyOfNode(const AtspiElement& data, std::string_view attribute) {
    AtspiAccessible* object = data.object();
    GError* gerror = nullptr;
    if (attribute == "AXRole") {
      const AtspiRole role = roleOf(data, &gerror);
      if (role == ATSPI_ROLE_INVALID) return fail(errorOf(gerror));
      if (gerror != nullptr) g_error_free(gerror);
      return ok(std::string(axRoleForAtspiRole(static_cast<int>(role))));
    }
    if (attribute == "AXTitle" || attribute == "AXDescription") {
      const bool name = attribute == "AXTitle";
      if (auto known = readAheadText(data, name)) return ok(std::move(*known));
      return name ? text(counted(atspi_accessible_get_name(object, &gerror)), gerror)
                  : text(counted(atspi_accessible_get_description(object, &gerror)), gerror);
    }
    if (attribute == "AXRoleDescription") {
      return text(counted(atspi_accessible_get_localized_role_name(object, &gerror)), gerror);
    }
    if (attribute == "AXSelected") return state(data, ATSPI_STATE_SELECTED);
    if (attribute == "AXFocused") return state(data, ATSPI_STATE_FOCUSED);
    if (attribute == "AXChildren") return children(data);
    if (attribute == "AXValue") {
      const AtspiRole role = roleOf(data);
      if (role == ATSPI_ROLE_PASSWORD_TEXT) {
        return fail(AXError::attributeUnsupported);  // never read what the user types as a secret
      }
      // A tab's text is its title again; whether it is the current tab is
      // its SELECTED state ("AXSelected"), not a value.
      if (role == ATSPI_ROLE_PAGE_TAB) return fail(AXError::attributeUnsupported);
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
  int timeoutMs_ = 250;  // as the library's; under the core's lock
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

void stopAtspiWatch(Accessibility& service) {
  if (auto* atspi = dynamic_cast<AtspiAccessibility*>(&service)) atspi->stopWatching();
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
