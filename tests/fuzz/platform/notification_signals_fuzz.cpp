// The notification server's signals reach us from whoever sends them: any
// program on the session bus can emit ActionInvoked or NotificationClosed
// with any id and key, take over the server's name, or answer as if it were
// the server. The input is a stream of raw D-Bus wire messages, read as the
// bus connection reads them and handed over as the session hands them: a
// signal needs the server's path and interface and arguments that start with
// the slot's types, and text arrives through Qt's strings.
//
// The property: an action becomes a response only when the current owner of
// the server's name sends it, for an id that owner gave us and nobody closed
// since, with a key we sent, and not answered before (its body's click, the
// default action, only opens it, once); the response then carries exactly
// what was posted. Every notification gives at most one answer, and nothing
// crashes.
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "platform/notifications/posted_notifications.h"
#include "tests/fuzz/dbus_wire_messages.h"

using quorbel::platform::NotificationResponse;
using quorbel::platform::PostedNotifications;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kServer[] = ":1.7";

// What the application posts: the site question with its two buttons, and a
// meeting notice with one.
PostedNotifications::Entry entryFor(std::uint32_t n) {
  if (n % 2 == 0) {
    return {"REQ-" + std::to_string(n), {{"site", "meet.example"}},
            {"default", "quorbel.site.recordOnce", "quorbel.site.never"}};
  }
  return {"MEET-" + std::to_string(n), {{"meeting", "stand-up"}}, {"quorbel.meeting.open"}};
}

// The same rules, kept apart from the object under test.
struct Model {
  std::string owner;
  std::map<std::uint32_t, PostedNotifications::Entry> posted;

  void ownerIs(const std::string& o) {
    if (o == owner) return;
    owner = o;
    posted.clear();
  }
};

// A basic argument as the bus connection converts it.
std::string text(DBusMessageIter& it) {
  const char* value = nullptr;
  dbus_message_iter_get_basic(&it, &value);
  return QString::fromUtf8(value).toStdString();
}
std::uint32_t number(DBusMessageIter& it) {
  dbus_uint32_t value = 0;
  dbus_message_iter_get_basic(&it, &value);
  return value;
}

// The first arguments when they have these types (more may follow).
bool leading(DBusMessage* message, const std::vector<int>& types, DBusMessageIter& it) {
  if (!dbus_message_iter_init(message, &it)) return types.empty();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (dbus_message_iter_get_arg_type(&it) != types[i]) return false;
    if (i + 1 < types.size() && !dbus_message_iter_next(&it)) return false;
  }
  dbus_message_iter_init(message, &it);
  return true;
}

bool is(const char* value, const char* wanted) { return value != nullptr && std::string(value) == wanted; }

void deliver(DBusMessage* message, PostedNotifications& posted, Model& model, std::uint32_t& nextPost) {
  const char* senderName = dbus_message_get_sender(message);
  const std::string sender = senderName != nullptr ? senderName : "";
  DBusMessageIter it;
  const int type = dbus_message_get_type(message);

  if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    // A Notify answer: whoever answered owns the name.
    if (!leading(message, {DBUS_TYPE_UINT32}, it)) return;
    const std::uint32_t id = number(it);
    auto entry = entryFor(nextPost++);
    posted.posted(sender, id, entry);
    model.ownerIs(sender);
    model.posted.insert_or_assign(id, entry);
  } else if (type == DBUS_MESSAGE_TYPE_SIGNAL && is(dbus_message_get_member(message), "NameOwnerChanged")) {
    // Only the bus itself reports owners.
    if (sender != "org.freedesktop.DBus" || !is(dbus_message_get_interface(message), "org.freedesktop.DBus")) {
      return;
    }
    if (!leading(message, {DBUS_TYPE_STRING, DBUS_TYPE_STRING, DBUS_TYPE_STRING}, it)) return;
    if (text(it) != kInterface) return;
    dbus_message_iter_next(&it);
    dbus_message_iter_next(&it);
    const std::string owner = text(it);
    posted.ownerIs(owner);
    model.ownerIs(owner);
  } else if (type == DBUS_MESSAGE_TYPE_SIGNAL && is(dbus_message_get_path(message), kPath) &&
             is(dbus_message_get_interface(message), kInterface)) {
    const char* member = dbus_message_get_member(message);
    if (is(member, "ActionInvoked") && leading(message, {DBUS_TYPE_UINT32, DBUS_TYPE_STRING}, it)) {
      const std::uint32_t id = number(it);
      dbus_message_iter_next(&it);
      const std::string key = text(it);
      const std::optional<NotificationResponse> response = posted.actionInvoked(sender, id, key);
      const auto found = model.posted.find(id);
      const bool body = key == quorbel::platform::defaultActionIdentifier;
      const bool counts = !model.owner.empty() && sender == model.owner && found != model.posted.end() &&
                          found->second.actionKeys.contains(key) && !found->second.answered &&
                          !(body && found->second.opened);
      check(response.has_value() == counts);
      if (response) {
        check(response->actionIdentifier == key);
        check(response->requestIdentifier == found->second.requestIdentifier);
        check(response->userInfo == found->second.userInfo);
        (body ? found->second.opened : found->second.answered) = true;
      }
    } else if (is(member, "NotificationClosed") && leading(message, {DBUS_TYPE_UINT32, DBUS_TYPE_UINT32}, it)) {
      const std::uint32_t id = number(it);
      posted.closed(sender, id);
      if (!model.owner.empty() && sender == model.owner) model.posted.erase(id);
    }
  }
  check(posted.owner() == model.owner);
  check(posted.size() == model.posted.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every run starts where the application usually is: the server known,
  // three notifications up.
  PostedNotifications posted;
  Model model;
  std::uint32_t nextPost = 0;
  for (std::uint32_t id : {1u, 2u, 7u}) {
    auto entry = entryFor(nextPost++);
    posted.posted(kServer, id, entry);
    model.ownerIs(kServer);
    model.posted.insert_or_assign(id, entry);
  }

  quorbel::fuzz::forEachWireMessage(
      data, size, [&](DBusMessage* message) { deliver(message, posted, model, nextPost); });
  return 0;
}
