#include "platform/statusitem/dbus_message_codec.h"

#include <dbus/dbus.h>

#include <QByteArray>

namespace quorbel::platform {
namespace dbus_out {
namespace {

void basic(DBusMessageIter* it, int type, const void* value) { dbus_message_iter_append_basic(it, type, value); }

void int32(DBusMessageIter* it, int value) {
  const dbus_int32_t v = value;
  basic(it, DBUS_TYPE_INT32, &v);
}

void stringArray(DBusMessageIter* it, const QStringList& values) {
  DBusMessageIter array;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &array);
  for (const QString& value : values) string(&array, value);
  dbus_message_iter_close_container(it, &array);
}

void pixmaps(DBusMessageIter* it, const StatusIconPixmaps& values) {
  DBusMessageIter array;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(iiay)", &array);
  for (const StatusIconPixmap& p : values) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
    int32(&entry, p.width);
    int32(&entry, p.height);
    DBusMessageIter bytes;
    dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &bytes);
    const char* data = p.argb.constData();
    dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(p.argb.size()));
    dbus_message_iter_close_container(&entry, &bytes);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(it, &array);
}

// The D-Bus signature of a value `variant` can write.
const char* signatureOf(const QVariant& value) {
  const int type = value.metaType().id();
  if (type == QMetaType::QString) return "s";
  if (type == QMetaType::Bool) return "b";
  if (type == QMetaType::Int) return "i";
  if (type == QMetaType::UInt) return "u";
  if (type == QMetaType::QStringList) return "as";
  if (type == qMetaTypeId<DbusMenuShortcut>()) return "aas";
  if (type == qMetaTypeId<StatusIconPixmaps>()) return "a(iiay)";
  if (type == qMetaTypeId<StatusToolTip>()) return "(sa(iiay)ss)";
  if (type == qMetaTypeId<DbusObjectPath>()) return "o";
  return nullptr;
}

}  // namespace

void string(DBusMessageIter* it, const QString& value) {
  const QByteArray utf8 = value.toUtf8();
  const char* data = utf8.constData();
  basic(it, DBUS_TYPE_STRING, &data);
}

void variant(DBusMessageIter* it, const QVariant& value) {
  const char* signature = signatureOf(value);
  if (signature == nullptr) {
    // Not a value of ours: an empty string rather than a broken message.
    signature = "s";
  }
  DBusMessageIter inner;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &inner);
  const int type = value.metaType().id();
  if (type == QMetaType::Bool) {
    const dbus_bool_t v = value.toBool() ? TRUE : FALSE;
    basic(&inner, DBUS_TYPE_BOOLEAN, &v);
  } else if (type == QMetaType::Int) {
    int32(&inner, value.toInt());
  } else if (type == QMetaType::UInt) {
    const dbus_uint32_t v = value.toUInt();
    basic(&inner, DBUS_TYPE_UINT32, &v);
  } else if (type == QMetaType::QStringList) {
    stringArray(&inner, value.toStringList());
  } else if (type == qMetaTypeId<DbusMenuShortcut>()) {
    DBusMessageIter array;
    dbus_message_iter_open_container(&inner, DBUS_TYPE_ARRAY, "as", &array);
    for (const QStringList& chord : value.value<DbusMenuShortcut>()) stringArray(&array, chord);
    dbus_message_iter_close_container(&inner, &array);
  } else if (type == qMetaTypeId<StatusIconPixmaps>()) {
    pixmaps(&inner, value.value<StatusIconPixmaps>());
  } else if (type == qMetaTypeId<StatusToolTip>()) {
    const auto tip = value.value<StatusToolTip>();
    DBusMessageIter entry;
    dbus_message_iter_open_container(&inner, DBUS_TYPE_STRUCT, nullptr, &entry);
    string(&entry, tip.iconName);
    pixmaps(&entry, tip.pixmaps);
    string(&entry, tip.title);
    string(&entry, tip.text);
    dbus_message_iter_close_container(&inner, &entry);
  } else if (type == qMetaTypeId<DbusObjectPath>()) {
    const QByteArray path = value.value<DbusObjectPath>().path.toUtf8();
    const char* data = path.constData();
    basic(&inner, DBUS_TYPE_OBJECT_PATH, &data);
  } else {
    string(&inner, type == QMetaType::QString ? value.toString() : QString());
  }
  dbus_message_iter_close_container(it, &inner);
}

void properties(DBusMessageIter* it, const QVariantMap& values) {
  DBusMessageIter array;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &array);
  for (auto entry = values.begin(); entry != values.end(); ++entry) {
    DBusMessageIter pair;
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &pair);
    string(&pair, entry.key());
    variant(&pair, entry.value());
    dbus_message_iter_close_container(&array, &pair);
  }
  dbus_message_iter_close_container(it, &array);
}

void layout(DBusMessageIter* it, const DbusMenuLayoutItem& item) {
  DBusMessageIter entry;
  dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &entry);
  int32(&entry, item.id);
  properties(&entry, item.properties);
  DBusMessageIter children;
  dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "v", &children);
  for (const DbusMenuLayoutItem& child : item.children) {
    DBusMessageIter boxed;
    dbus_message_iter_open_container(&children, DBUS_TYPE_VARIANT, "(ia{sv}av)", &boxed);
    layout(&boxed, child);
    dbus_message_iter_close_container(&children, &boxed);
  }
  dbus_message_iter_close_container(&entry, &children);
  dbus_message_iter_close_container(it, &entry);
}

void itemPropertiesList(DBusMessageIter* it, const DbusMenuItemPropertiesList& list) {
  DBusMessageIter array;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(ia{sv})", &array);
  for (const DbusMenuItemProperties& item : list) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
    int32(&entry, item.id);
    properties(&entry, item.properties);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(it, &array);
}

void intList(DBusMessageIter* it, const QList<int>& values) {
  DBusMessageIter array;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "i", &array);
  for (int value : values) int32(&array, value);
  dbus_message_iter_close_container(it, &array);
}

}  // namespace dbus_out

struct DbusArgs::State {
  DBusMessageIter it;
  bool more = false;
};

DbusArgs::DbusArgs(DBusMessage* message) : state_(std::make_unique<State>()) {
  state_->more = dbus_message_iter_init(message, &state_->it);
}

DbusArgs::~DbusArgs() = default;

namespace {

QString readString(DBusMessageIter* it) {
  const char* value = "";
  const int type = dbus_message_iter_get_arg_type(it);
  if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH) dbus_message_iter_get_basic(it, &value);
  return QString::fromUtf8(value);
}

int readInt(DBusMessageIter* it) {
  dbus_int32_t value = 0;
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(it, &value);
  return value;
}

}  // namespace

int DbusArgs::int32() {
  const int value = state_->more ? readInt(&state_->it) : 0;
  if (state_->more) state_->more = dbus_message_iter_next(&state_->it);
  return value;
}

QString DbusArgs::string() {
  QString value = state_->more ? readString(&state_->it) : QString();
  if (state_->more) state_->more = dbus_message_iter_next(&state_->it);
  return value;
}

namespace {

// The array at the cursor, element by element while they have the expected
// type; the cursor then moves past it.
template <typename T, typename Read>
QList<T> readArray(DBusMessageIter& it, bool& more, int elementType, Read read) {
  QList<T> values;
  if (more && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    DBusMessageIter array;
    dbus_message_iter_recurse(&it, &array);
    while (dbus_message_iter_get_arg_type(&array) == elementType) {
      values << read(&array);
      dbus_message_iter_next(&array);
    }
  }
  if (more) more = dbus_message_iter_next(&it);
  return values;
}

DbusMenuEvent readEvent(DBusMessageIter* array) {
  DBusMessageIter entry;
  dbus_message_iter_recurse(array, &entry);
  DbusMenuEvent event;
  event.id = readInt(&entry);
  dbus_message_iter_next(&entry);
  event.eventId = readString(&entry);
  return event;
}

}  // namespace

QStringList DbusArgs::stringList() {
  return readArray<QString>(state_->it, state_->more, DBUS_TYPE_STRING, readString);
}

QList<int> DbusArgs::intList() { return readArray<int>(state_->it, state_->more, DBUS_TYPE_INT32, readInt); }

QList<DbusMenuEvent> DbusArgs::events() {
  return readArray<DbusMenuEvent>(state_->it, state_->more, DBUS_TYPE_STRUCT, readEvent);
}

DBusMessage* dbusErrorReply(DBusMessage* call, const char* name, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return dbus_message_new_error(call, name, utf8.constData());
}

}  // namespace quorbel::platform
