#include "platform/accessibility/atspi/atspi_messages.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "platform/accessibility/atspi/atspi_roles.h"

namespace quorbel::platform::atspi {

int msLeft(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 3'600'000));
}

std::vector<DBusMessage*> exchange(DBusConnection* bus, std::vector<DBusMessage*> questions, Deadline deadline) {
  std::vector<DBusPendingCall*> pending(questions.size(), nullptr);
  const int sendMs = std::max(1, msLeft(deadline));
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (questions[i] == nullptr) continue;
    if (msLeft(deadline) > 0 && dbus_connection_send_with_reply(bus, questions[i], &pending[i], sendMs) == FALSE) {
      pending[i] = nullptr;
    }
    dbus_message_unref(questions[i]);
  }
  // libdbus starts a blocked call's timeout when the block begins, so
  // blocking on each call in turn would wait for a silent peer once per
  // question. The connection is driven here instead, until every call is
  // answered or the one deadline passes. Replies complete their calls as
  // they are dispatched; anything else that arrives is dispatched to no one.
  auto waiting = [&pending] {
    return std::any_of(pending.begin(), pending.end(), [](DBusPendingCall* call) {
      return call != nullptr && dbus_pending_call_get_completed(call) == FALSE;
    });
  };
  while (waiting()) {
    const int left = msLeft(deadline);
    if (left <= 0) break;
    if (dbus_connection_read_write_dispatch(bus, left) == FALSE) break;  // closed
  }
  std::vector<DBusMessage*> answers(questions.size(), nullptr);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == nullptr) continue;
    if (dbus_pending_call_get_completed(pending[i]) != FALSE) {
      answers[i] = dbus_pending_call_steal_reply(pending[i]);
    } else {
      dbus_pending_call_cancel(pending[i]);
    }
    dbus_pending_call_unref(pending[i]);
  }
  return answers;
}

std::vector<DBusMessage*> askTogether(DBusConnection* bus, std::vector<DBusMessage*> questions, Deadline deadline) {
  std::vector<DBusMessage*> answers = exchange(bus, std::move(questions), deadline);
  for (DBusMessage*& answer : answers) {
    if (answer != nullptr && dbus_message_get_type(answer) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      dbus_message_unref(answer);
      answer = nullptr;
    }
  }
  return answers;
}

bool flushBy(DBusConnection* bus, Deadline deadline) {
  while (dbus_connection_has_messages_to_send(bus) != FALSE) {
    const int left = msLeft(deadline);
    if (left <= 0) return false;
    if (dbus_connection_read_write(bus, left) == FALSE) return false;
  }
  return true;
}

DBusMessage* questionTo(const ObjectRef& object, const char* interface, const char* method) {
  if (object.bus.empty() || object.path.empty()) return nullptr;
  return dbus_message_new_method_call(object.bus.c_str(), object.path.c_str(), interface, method);
}

DBusMessage* propertyOf(const ObjectRef& object, const char* interface, const char* property) {
  DBusMessage* get = questionTo(object, DBUS_INTERFACE_PROPERTIES, "Get");
  if (get != nullptr) {
    dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
  }
  return get;
}

DBusMessage* pidQuestion(const std::string& bus) {
  DBusMessage* ask =
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID");
  const char* name = bus.c_str();
  if (ask != nullptr) dbus_message_append_args(ask, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  return ask;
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

namespace {

// The answer's first value, looked into when it is a variant (a property).
bool firstValue(DBusMessage* answer, DBusMessageIter& value) {
  if (answer == nullptr) return false;
  DBusMessageIter iter;
  if (dbus_message_iter_init(answer, &iter) == FALSE) return false;
  if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&iter, &value);
  } else {
    value = iter;
  }
  return true;
}

std::optional<ObjectRef> objectAt(DBusMessageIter& iter, std::uint64_t generation) {
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter fields;
  dbus_message_iter_recurse(&iter, &fields);
  if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING) return std::nullopt;
  const char* bus = nullptr;
  dbus_message_iter_get_basic(&fields, &bus);
  dbus_message_iter_next(&fields);
  if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* path = nullptr;
  dbus_message_iter_get_basic(&fields, &path);
  // The null object: no object at all.
  if (std::strcmp(path, "/org/a11y/atspi/null") == 0 || bus[0] == '\0') return ObjectRef{};
  return ObjectRef{bus, path, generation};
}

}  // namespace

std::optional<std::vector<ObjectRef>> objectsAnswer(DBusMessage* answer, std::uint64_t generation) {
  if (answer == nullptr || std::strcmp(dbus_message_get_signature(answer), "a(so)") != 0) return std::nullopt;
  DBusMessageIter iter;
  DBusMessageIter items;
  dbus_message_iter_init(answer, &iter);
  dbus_message_iter_recurse(&iter, &items);
  std::vector<ObjectRef> objects;
  for (; dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&items)) {
    if (auto object = objectAt(items, generation); object && !object->bus.empty()) objects.push_back(std::move(*object));
  }
  return objects;
}

std::optional<ObjectRef> objectAnswer(DBusMessage* answer, std::uint64_t generation) {
  DBusMessageIter value;
  if (!firstValue(answer, value)) return std::nullopt;
  return objectAt(value, generation);
}

std::optional<std::string> textAnswer(DBusMessage* answer, std::size_t maxBytes) {
  DBusMessageIter value;
  if (!firstValue(answer, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING) return std::nullopt;
  const char* text = nullptr;
  dbus_message_iter_get_basic(&value, &text);
  return foreignText(text, maxBytes);
}

std::optional<std::int64_t> numberAnswer(DBusMessage* answer) {
  DBusMessageIter value;
  if (!firstValue(answer, value)) return std::nullopt;
  switch (dbus_message_iter_get_arg_type(&value)) {
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t number = 0;
      dbus_message_iter_get_basic(&value, &number);
      return number;
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t number = 0;
      dbus_message_iter_get_basic(&value, &number);
      return number;
    }
    default: return std::nullopt;
  }
}

std::optional<bool> booleanAnswer(DBusMessage* answer) {
  DBusMessageIter value;
  if (!firstValue(answer, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN) return std::nullopt;
  dbus_bool_t flag = FALSE;
  dbus_message_iter_get_basic(&value, &flag);
  return flag != FALSE;
}

std::optional<std::string> attributeAnswer(DBusMessage* answer, const char* key) {
  if (answer == nullptr || std::strcmp(dbus_message_get_signature(answer), "a{ss}") != 0) return std::nullopt;
  DBusMessageIter iter;
  DBusMessageIter entries;
  dbus_message_iter_init(answer, &iter);
  dbus_message_iter_recurse(&iter, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    const char* name = nullptr;
    const char* value = nullptr;
    dbus_message_iter_recurse(&entries, &entry);
    dbus_message_iter_get_basic(&entry, &name);
    dbus_message_iter_next(&entry);
    dbus_message_iter_get_basic(&entry, &value);
    if (std::strcmp(name, key) == 0) return foreignText(value, 1024);
  }
  return std::nullopt;
}

// AT-SPI's match rule on the wire: (states ai, match i, attributes a{ss},
// match i, roles ai, match i, interfaces as, match i, invert b), then sort
// order u, count i, traverse b.
DBusMessage* matchesQuestion(const ObjectRef& object, std::initializer_list<AtspiRole> roles, dbus_int32_t count,
                             bool subtree) {
  DBusMessage* ask = questionTo(object, "org.a11y.atspi.Collection", "GetMatches");
  if (ask == nullptr) return nullptr;
  std::array<dbus_int32_t, 4> roleBits{};
  for (AtspiRole role : roles) {
    const auto number = static_cast<unsigned>(role);
    if (number < 128) roleBits[number / 32] |= static_cast<dbus_int32_t>(1U << (number % 32));
  }
  const dbus_int32_t all = ATSPI_Collection_MATCH_ALL;
  const dbus_int32_t roleMatch = roles.size() == 0 ? ATSPI_Collection_MATCH_ALL : ATSPI_Collection_MATCH_ANY;
  const dbus_int32_t noStates = 0;
  const dbus_bool_t invert = FALSE;
  DBusMessageIter iter;
  DBusMessageIter rule;
  DBusMessageIter list;
  dbus_message_iter_init_append(ask, &iter);
  dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &rule);
  dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &list);
  dbus_message_iter_append_basic(&list, DBUS_TYPE_INT32, &noStates);
  dbus_message_iter_append_basic(&list, DBUS_TYPE_INT32, &noStates);
  dbus_message_iter_close_container(&rule, &list);
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all);
  dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "{ss}", &list);
  dbus_message_iter_close_container(&rule, &list);
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all);
  dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &list);
  for (const dbus_int32_t& bits : roleBits) dbus_message_iter_append_basic(&list, DBUS_TYPE_INT32, &bits);
  dbus_message_iter_close_container(&rule, &list);
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &roleMatch);
  dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "s", &list);
  dbus_message_iter_close_container(&rule, &list);
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all);
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_BOOLEAN, &invert);
  dbus_message_iter_close_container(&iter, &rule);
  const dbus_uint32_t order = ATSPI_Collection_SORT_ORDER_CANONICAL;
  const dbus_bool_t traverse = subtree ? TRUE : FALSE;
  dbus_message_append_args(ask, DBUS_TYPE_UINT32, &order, DBUS_TYPE_INT32, &count, DBUS_TYPE_BOOLEAN, &traverse,
                           DBUS_TYPE_INVALID);
  return ask;
}

}  // namespace quorbel::platform::atspi
