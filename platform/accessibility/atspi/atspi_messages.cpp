#include "platform/accessibility/atspi/atspi_messages.h"

#include <cstring>

#include "platform/accessibility/atspi/atspi_roles.h"

namespace quorbel::platform::atspi {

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

DBusMessage* questionTo(const AtspiAccessible* object, const char* interface, const char* method) {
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

}  // namespace quorbel::platform::atspi
