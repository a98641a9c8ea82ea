#pragma once

// AT-SPI questions as D-Bus messages, and their answers read. Private to the
// backend.
#include <dbus/dbus.h>

#include <atspi/atspi-constants.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility/atspi/atspi_element.h"

namespace quorbel::platform::atspi {

inline constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";

using Deadline = std::chrono::steady_clock::time_point;

// Milliseconds left until the deadline; 0 once it has passed.
int msLeft(Deadline deadline);

// Questions sent together and their replies awaited together, all by one
// deadline: a peer that answers nothing costs the time left once, however
// many questions it was asked, and the questions still unanswered then are
// cancelled (a late reply is dropped). Each reply as it came, an error
// included; null where none came by the deadline or the connection closed.
// Takes the questions.
std::vector<DBusMessage*> exchange(DBusConnection* bus, std::vector<DBusMessage*> questions, Deadline deadline);

// Questions to one application, sent together and their answers awaited
// together. On a busy machine every round trip waits for the browser and
// then for us to be given a core again, and that wait, not the browser's
// work, is most of a call's cost: n questions asked one after another cost
// n such waits, asked at once about one. Null for a question with no answer
// (an error, no reply by the deadline, a closed connection). Takes the questions.
std::vector<DBusMessage*> askTogether(DBusConnection* bus, std::vector<DBusMessage*> questions, Deadline deadline);

// Writes out what waits to be sent, at most until the deadline: a peer
// that stopped reading fills the socket, and an unbounded flush would wait
// for it for good. Whether everything went.
bool flushBy(DBusConnection* bus, Deadline deadline);

// A method call on the object; null when the object has no address.
DBusMessage* questionTo(const ObjectRef& object, const char* interface, const char* method);
// A property of the object: org.freedesktop.DBus.Properties Get.
DBusMessage* propertyOf(const ObjectRef& object, const char* interface, const char* property);
// A question to the bus itself: the pid behind a connection's name.
DBusMessage* pidQuestion(const std::string& bus);
// Collection GetMatches: at most `count` elements under the object with one
// of the roles (any role when none), in the whole subtree or among its
// children only.
DBusMessage* matchesQuestion(const ObjectRef& object, std::initializer_list<AtspiRole> roles, dbus_int32_t count,
                             bool subtree);

// Frees an answer when the scope ends.
struct Answer {
  explicit Answer(DBusMessage* message) : get(message) {}
  ~Answer() {
    if (get != nullptr) dbus_message_unref(get);
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  explicit operator bool() const { return get != nullptr; }
  DBusMessage* get;
};

// Answers, each none when the answer is missing or of another shape. Each
// leaves the answer to the caller.
std::optional<std::uint32_t> roleAnswer(DBusMessage* answer);
// GetState's two 32-bit words, low word first, as AT-SPI numbers its states.
std::optional<std::uint64_t> statesAnswer(DBusMessage* answer);
// The Accessible interface's properties: its name and description.
std::optional<std::pair<std::string, std::string>> textsAnswer(DBusMessage* answer);
// A list of objects, a(so), on the connection of `generation`.
std::optional<std::vector<ObjectRef>> objectsAnswer(DBusMessage* answer, std::uint64_t generation);
// One object, (so).
std::optional<ObjectRef> objectAnswer(DBusMessage* answer, std::uint64_t generation);
// A string, plain or in a variant (a property), made safe to keep.
std::optional<std::string> textAnswer(DBusMessage* answer, std::size_t maxBytes = 64 * 1024);
// A number, plain or in a variant: u or i.
std::optional<std::int64_t> numberAnswer(DBusMessage* answer);
std::optional<bool> booleanAnswer(DBusMessage* answer);
// One entry of an a{ss} answer (GetAttributes); none when absent.
std::optional<std::string> attributeAnswer(DBusMessage* answer, const char* key);

}  // namespace quorbel::platform::atspi
