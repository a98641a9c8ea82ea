#include "platform/statusitem/dbus_menu_exporter.h"

#include <QAction>
#include <QActionEvent>
#include <QMenu>
#include <QTimer>

#include <dbus/dbus.h>

#include "platform/statusitem/dbus_menu_properties.h"
#include "platform/statusitem/dbus_message_codec.h"
#include "platform/statusitem/dbus_standard_calls.h"
#include "platform/statusitem/main_loop_bus.h"

namespace quorbel::platform {
namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kMaxDepth = 16;

bool contains(const QMenu& menu, const QAction* action, int depth = 0) {
  if (depth > kMaxDepth) return false;
  for (const QAction* candidate : menu.actions()) {
    if (candidate == action) return true;
    if (const QMenu* sub = candidate->menu(); sub != nullptr && contains(*sub, action, depth + 1)) return true;
  }
  return false;
}

}  // namespace

DbusMenuExporter::DbusMenuExporter(QMenu& menu, MainLoopBus& bus, std::string path)
    : menu_(menu), bus_(bus), path_(std::move(path)) {
  watch(&menu_);
  bus_.registerObject(path_, [this](DBusMessage* message) { handleMessage(message); });
}

DbusMenuExporter::~DbusMenuExporter() { bus_.registerObject(path_, [](DBusMessage*) {}); }

void DbusMenuExporter::watch(QMenu* menu) {
  // Installing again only moves the filter to the front.
  menu->installEventFilter(this);
}

bool DbusMenuExporter::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    case QEvent::ActionAdded:
      if (QMenu* sub = static_cast<QActionEvent*>(event)->action()->menu()) watch(sub);
      layoutChanged();
      break;
    case QEvent::ActionRemoved:
    case QEvent::ActionChanged:
      layoutChanged();
      break;
    default:
      break;
  }
  return false;
}

void DbusMenuExporter::layoutChanged() {
  dirty_ = true;
  if (checkPending_) return;
  // A rebuild adds and changes dozens of actions: one look at the result,
  // once the rebuild is over.
  checkPending_ = true;
  QTimer::singleShot(0, this, [this] {
    checkPending_ = false;
    if (dirty_) reconcile();
  });
}

DbusMenuExporter::Shape DbusMenuExporter::shapeOf(QMenu* menu, std::vector<QAction*>& actions, int depth) {
  Shape shape;
  if (menu == nullptr || depth > kMaxDepth) return shape;
  watch(menu);
  for (QAction* action : menu->actions()) {
    actions.push_back(action);
    Shape child = shapeOf(action->menu(), actions, depth + 1);
    child.properties = dbusMenuItemProperties(action);
    shape.children.push_back(std::move(child));
  }
  return shape;
}

void DbusMenuExporter::reconcile() {
  dirty_ = false;
  std::vector<QAction*> actions;
  Shape shape = shapeOf(&menu_, actions, 0);
  if (shape == shape_ && actions.size() == servedIds_.size()) {
    // Rebuilt as it was: the new actions answer to the ids the panel holds,
    // and the panel's menu, already sized, stays right.
    for (std::size_t i = 0; i < actions.size(); ++i) bind(actions[i], servedIds_[i]);
    return;
  }
  shape_ = std::move(shape);
  servedIds_.clear();
  for (QAction* action : actions) servedIds_.push_back(idFor(action));
  ++revision_;
  announce();
  // A host reading an earlier revision when this news came may drop it (the
  // GTK panels' client does when the news overtakes that answer), and would
  // then open the menu at its old size. Told again until it reads this one.
  resends_ = 0;
  scheduleResend();
}

void DbusMenuExporter::announce() {
  DBusMessage* signal = dbus_message_new_signal(path_.c_str(), kMenuInterface, "LayoutUpdated");
  const dbus_uint32_t revision = revision_;
  const dbus_int32_t parent = 0;
  dbus_message_append_args(signal, DBUS_TYPE_UINT32, &revision, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INVALID);
  bus_.send(signal);
}

void DbusMenuExporter::scheduleResend() {
  // Only a host that reads the menu at all is waited for; a few times, each
  // later than the last, and not at all once it has read this revision.
  if (read_ == 0 || read_ >= revision_ || resends_ >= kResends || resendPending_) return;
  resendPending_ = true;
  QTimer::singleShot(kResendAfterMs << resends_, this, [this] {
    resendPending_ = false;
    if (read_ >= revision_) return;
    ++resends_;
    announce();
    scheduleResend();
  });
}

void DbusMenuExporter::bind(QAction* action, int id) {
  if (auto found = ids_.find(action); found != ids_.end()) {
    if (found->second == id) return;
    actions_.erase(found->second);
    ids_.erase(found);
  }
  if (auto held = actions_.find(id); held != actions_.end()) {
    ids_.erase(held->second.raw);
    actions_.erase(held);
  }
  ids_.emplace(action, id);
  actions_.emplace(id, Entry{action, action});
  forgetOnDestroy(action, id);
}

void DbusMenuExporter::forgetOnDestroy(QAction* action, int id) {
  // Only the address is kept as a key; it is never followed once gone. An
  // id handed on to a rebuilt action stays with that one.
  connect(action, &QObject::destroyed, this, [this, action, id] {
    if (auto found = ids_.find(action); found != ids_.end() && found->second == id) ids_.erase(found);
    if (auto found = actions_.find(id); found != actions_.end() && found->second.raw == action) {
      actions_.erase(found);
    }
  });
}

int DbusMenuExporter::idFor(QAction* action) {
  if (auto found = ids_.find(action); found != ids_.end()) return found->second;
  const int id = nextId_++;
  ids_.emplace(action, id);
  actions_.emplace(id, Entry{action, action});
  forgetOnDestroy(action, id);
  return id;
}

QAction* DbusMenuExporter::actionFor(int id) const {
  auto found = actions_.find(id);
  if (found == actions_.end() || found->second.live.isNull()) return nullptr;
  QAction* action = found->second.live.data();
  return contains(menu_, action) ? action : nullptr;
}

QMenu* DbusMenuExporter::menuFor(int id) const {
  if (id == 0) return &menu_;
  QAction* action = actionFor(id);
  return action != nullptr ? action->menu() : nullptr;
}

QVariantMap DbusMenuExporter::itemProperties(QAction* action, const QStringList& names) {
  return dbusMenuFiltered(dbusMenuItemProperties(action), names);
}

DbusMenuLayoutItem DbusMenuExporter::layout(int id, QMenu* menu, QAction* action, int depth,
                                            const QStringList& names) {
  DbusMenuLayoutItem item{id, itemProperties(action, names), {}};
  if (menu == nullptr || depth == 0) return item;
  watch(menu);
  for (QAction* child : menu->actions()) {
    item.children.push_back(layout(idFor(child), child->menu(), child, depth < 0 ? -1 : depth - 1, names));
  }
  return item;
}

void DbusMenuExporter::collect(QMenu* menu, const QStringList& names, DbusMenuItemPropertiesList& out) {
  for (QAction* child : menu->actions()) {
    out.push_back({idFor(child), itemProperties(child, names)});
    if (QMenu* sub = child->menu()) collect(sub, names, out);
  }
}

bool DbusMenuExporter::aboutToShow(int id, bool* needUpdate) {
  QMenu* menu = menuFor(id);
  if (menu == nullptr) return false;
  // The owner rebuilds the menu here, as it does before a local opening; a
  // menu kept current by its owner comes out as the panel already has it.
  emit menu->aboutToShow();
  reconcile();
  // Whatever changed, and whatever the host has not read yet.
  *needUpdate = read_ < revision_;
  return true;
}

bool DbusMenuExporter::event(int id, const QString& eventId) {
  if (id != 0 && actionFor(id) == nullptr) return false;
  if (eventId == QStringLiteral("clicked")) {
    QAction* action = actionFor(id);
    if (action == nullptr || action->isSeparator() || action->menu() != nullptr) return true;
    // Later, on the loop: the action may rebuild the menu that holds it, and
    // the panel's call must be answered first.
    QTimer::singleShot(0, this, [this, action = QPointer<QAction>(action)] {
      if (action && contains(menu_, action) && action->isEnabled()) action->trigger();
    });
  } else if (eventId == QStringLiteral("closed")) {
    if (QMenu* menu = menuFor(id)) emit menu->aboutToHide();
  }
  return true;
}

QVariant DbusMenuExporter::dbusProperty(const QString& name) const {
  if (name == QStringLiteral("Version")) return QVariant::fromValue(3u);
  if (name == QStringLiteral("TextDirection")) {
    // The menu's own: its owner may write it in another direction than
    // the rest of the desktop.
    return menu_.layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
  }
  if (name == QStringLiteral("Status")) return QStringLiteral("normal");
  if (name == QStringLiteral("IconThemePath")) return QStringList();
  return {};
}

void DbusMenuExporter::handleMessage(DBusMessage* message) {
  static constexpr const char* propertyNames[] = {"Version", "TextDirection", "Status", "IconThemePath"};
  if (answerStandardCall(message, bus_, kMenuInterface, propertyNames,
                         [this](const QString& name) { return dbusProperty(name); }, dbusMenuIntrospection())) {
    return;
  }
  const char* memberText = dbus_message_get_member(message);
  const std::string member = memberText != nullptr ? memberText : "";
  const std::string signature = dbus_message_get_signature(message);
  // Ids and layout as the menu is now, not as it was before a change whose
  // look is still queued.
  if (dirty_) reconcile();
  DbusArgs args(message);
  DBusMessageIter out;
  auto reply = [&] {
    DBusMessage* answer = dbus_message_new_method_return(message);
    dbus_message_iter_init_append(answer, &out);
    return answer;
  };
  auto fail = [&](const char* error, const QString& text) { bus_.send(dbusErrorReply(message, error, text)); };

  if (member == "GetLayout" && signature == "iias") {
    const int parent = args.int32();
    const int depth = args.int32();
    const QStringList names = args.stringList();
    QMenu* menu = menuFor(parent);
    QAction* action = parent == 0 ? nullptr : actionFor(parent);
    if (parent != 0 && action == nullptr) {
      fail(DBUS_ERROR_INVALID_ARGS, QStringLiteral("unknown id"));
      return;
    }
    const DbusMenuLayoutItem item = layout(parent, menu, action, depth, names);
    if (parent == 0 && depth < 0) read_ = revision_;
    DBusMessage* answer = reply();
    const dbus_uint32_t revision = revision_;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &revision);
    dbus_out::layout(&out, item);
    bus_.send(answer);
  } else if (member == "GetGroupProperties" && signature == "aias") {
    const QList<int> ids = args.intList();
    const QStringList names = args.stringList();
    DbusMenuItemPropertiesList found;
    if (ids.isEmpty()) {
      collect(&menu_, names, found);
    } else {
      for (int id : ids) {
        if (id == 0) {
          found.push_back({0, itemProperties(nullptr, names)});
        } else if (QAction* action = actionFor(id)) {
          found.push_back({id, itemProperties(action, names)});
        }
      }
    }
    DBusMessage* answer = reply();
    dbus_out::itemPropertiesList(&out, found);
    bus_.send(answer);
  } else if (member == "GetProperty" && signature == "is") {
    const int id = args.int32();
    const QString name = args.string();
    QAction* action = actionFor(id);
    const QVariantMap all = id == 0 || action != nullptr ? itemProperties(action, {}) : QVariantMap();
    const auto found = all.find(name);
    if (found == all.end()) {
      fail(DBUS_ERROR_INVALID_ARGS, QStringLiteral("unknown id or property"));
    } else {
      DBusMessage* answer = reply();
      dbus_out::variant(&out, found.value());
      bus_.send(answer);
    }
  } else if (member == "Event" && signature == "isvu") {
    const int id = args.int32();
    event(id, args.string());
    bus_.send(reply());
  } else if (member == "EventGroup" && signature == "a(isvu)") {
    QList<int> errors;
    for (const DbusMenuEvent& e : args.events()) {
      if (!event(e.id, e.eventId)) errors << e.id;
    }
    DBusMessage* answer = reply();
    dbus_out::intList(&out, errors);
    bus_.send(answer);
  } else if (member == "AboutToShow" && signature == "i") {
    bool needUpdate = false;
    if (!aboutToShow(args.int32(), &needUpdate)) {
      fail(DBUS_ERROR_INVALID_ARGS, QStringLiteral("unknown id"));
    } else {
      DBusMessage* answer = reply();
      const dbus_bool_t value = needUpdate ? TRUE : FALSE;
      dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &value);
      bus_.send(answer);
    }
  } else if (member == "AboutToShowGroup" && signature == "ai") {
    QList<int> updates;
    QList<int> errors;
    for (int id : args.intList()) {
      bool needUpdate = false;
      if (!aboutToShow(id, &needUpdate)) {
        errors << id;
      } else if (needUpdate) {
        updates << id;
      }
    }
    DBusMessage* answer = reply();
    dbus_out::intList(&out, updates);
    dbus_out::intList(&out, errors);
    bus_.send(answer);
  } else {
    fail(DBUS_ERROR_UNKNOWN_METHOD, QString::fromStdString(member));
  }
}

}  // namespace quorbel::platform
