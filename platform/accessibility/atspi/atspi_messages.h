#pragma once

// Questions to an application sent as raw D-Bus messages on libatspi's
// connection, where the library has no way to ask several at once.
#include <dbus/dbus.h>

#include <atspi/atspi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::platform::atspi {

// Questions to one application, sent together and their answers awaited
// together. On a busy machine every round trip waits for the browser and
// then for us to be given a core again, and that wait, not the browser's
// work, is most of a call's cost: n questions asked one after another cost
// n such waits, asked at once about one. Null for a question with no answer
// (an error, a time-out, a closed connection). Takes the questions.
std::vector<DBusMessage*> askTogether(DBusConnection* bus, std::vector<DBusMessage*> questions, int timeoutMs);

// A method call on the object; null when the object has no address.
DBusMessage* questionTo(const AtspiAccessible* object, const char* interface, const char* method);

// GetRole's answer.
std::optional<std::uint32_t> roleAnswer(DBusMessage* answer);
// GetState's two 32-bit words, low word first, as AT-SPI numbers its states.
std::optional<std::uint64_t> statesAnswer(DBusMessage* answer);
// The Accessible interface's properties: its name and description.
std::optional<std::pair<std::string, std::string>> textsAnswer(DBusMessage* answer);

}  // namespace quorbel::platform::atspi
