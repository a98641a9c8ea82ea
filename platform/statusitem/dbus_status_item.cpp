#include "platform/statusitem/dbus_status_item.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include <dbus/dbus.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPoint>
#include <QTimer>

#include "platform/statusitem/dbus_menu_exporter.h"
#include "platform/statusitem/dbus_message_codec.h"
#include "platform/statusitem/dbus_standard_calls.h"
#include "platform/statusitem/main_loop_bus.h"
#include "platform/workspace/bundle_info.h"

namespace quorbel::platform {
namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

std::atomic<int> itemCounter{0};

const char* const kPropertyNames[] = {
    "Category",          "Id",           "Title",           "Status",           "WindowId",
    "IconThemePath",     "IconName",     "IconPixmap",      "OverlayIconName",  "OverlayIconPixmap",
    "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip", "ItemIsMenu", "Menu"};

QString itemIntrospection() {
  return QStringLiteral(
      "<interface name=\"org.kde.StatusNotifierItem\">"
      "<property name=\"Category\" type=\"s\" access=\"read\"/>"
      "<property name=\"Id\" type=\"s\" access=\"read\"/>"
      "<property name=\"Title\" type=\"s\" access=\"read\"/>"
      "<property name=\"Status\" type=\"s\" access=\"read\"/>"
      "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
      "<property name=\"IconThemePath\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>"
      "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
      "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
      "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
      "<method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>"
      "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/><signal name=\"NewAttentionIcon\"/>"
      "<signal name=\"NewOverlayIcon\"/><signal name=\"NewToolTip\"/>"
      "<signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>"
      "</interface>");
}

// The application's name as people read it, which the process name is not.
QString productName() {
  return QString::fromStdString(BundleInfo::main().string("CFBundleName").value_or("Quorbel"));
}

}  // namespace

bool DbusStatusItem::watcherPresent() { return MainLoopBus::nameHasOwner(kWatcherService); }

DbusStatusItem::DbusStatusItem()
    : bus_(std::make_unique<MainLoopBus>()),
      service_(QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++itemCounter)),
      title_(productName()),
      menu_(std::make_unique<QMenu>()),
      exporter_(std::make_unique<DbusMenuExporter>(*menu_, *bus_, menuPath)) {
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    if (needsUpdate_) needsUpdate_();
  });
  if (!bus_->isConnected()) return;
  bus_->registerObject(itemPath, [this](DBusMessage* message) { handleMessage(message); });
  // A panel that starts (or restarts) takes the watcher's name: tell it
  // about the item again, or the icon would be lost with the old panel.
  bus_->onSignal([this](DBusMessage* message) { ownerChanged(message); });
  dbus_bus_add_match(bus_->connection(),
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                     nullptr);
}

DbusStatusItem::~DbusStatusItem() {
  // Closing the connection gives the item's name up: no call to wait for,
  // so a stalled bus cannot hold up quitting.
  exporter_.reset();
  menu_.reset();
  bus_.reset();
}

void DbusStatusItem::ownerChanged(DBusMessage* message) {
  if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) return;
  const char* sender = dbus_message_get_sender(message);
  if (sender == nullptr || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0) return;
  DbusArgs args(message);
  const QString name = args.string();
  args.string();
  const QString owner = args.string();
  if (name == QLatin1String(kWatcherService) && visible_ && !owner.isEmpty()) registerWithWatcher();
}

bool DbusStatusItem::requestName(bool own) {
  DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                   own ? "RequestName" : "ReleaseName");
  const QByteArray name = service_.toUtf8();
  const char* data = name.constData();
  const dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
  if (own) {
    dbus_message_append_args(call, DBUS_TYPE_STRING, &data, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
  } else {
    dbus_message_append_args(call, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID);
  }
  // Waited for: the watcher checks the name when it is told about it, and
  // a hidden item must be off the bus when hiding returns.
  return bus_->callAndWait(call);
}

void DbusStatusItem::registerWithWatcher() {
  DBusMessage* call =
      dbus_message_new_method_call(kWatcherService, kWatcherPath, kWatcherService, "RegisterStatusNotifierItem");
  const QByteArray name = service_.toUtf8();
  const char* data = name.constData();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID);
  // No answer is awaited: a watcher that is not there yet will be told when
  // it takes its name.
  dbus_message_set_no_reply(call, TRUE);
  bus_->send(call);
}

void DbusStatusItem::emitSignal(const char* name, const char* status) {
  DBusMessage* signal = dbus_message_new_signal(itemPath, kItemInterface, name);
  if (status != nullptr) dbus_message_append_args(signal, DBUS_TYPE_STRING, &status, DBUS_TYPE_INVALID);
  bus_->send(signal);
}

void DbusStatusItem::setImage(const QIcon& icon, bool isTemplate) {
  if (icon.cacheKey() == icon_.cacheKey() && isTemplate == template_) return;
  icon_ = icon;
  template_ = isTemplate;
  pixmaps_ = cache_.pixmaps(icon, isTemplate);
  if (visible_) emitSignal("NewIcon");
}

void DbusStatusItem::setToolTip(const std::string& text) {
  const QString tip = QString::fromStdString(text);
  if (tip == toolTip_) return;
  toolTip_ = tip;
  if (visible_) emitSignal("NewToolTip");
}

void DbusStatusItem::setVisible(bool visible) {
  if (visible == visible_ || !bus_->isConnected()) {
    visible_ = visible;
    return;
  }
  visible_ = visible;
  if (visible) {
    requestName(true);
    registerWithWatcher();
    emitSignal("NewStatus", "Active");
  } else {
    // A panel that keeps the item sees it passive; the watcher drops it
    // once its name is gone.
    emitSignal("NewStatus", "Passive");
    requestName(false);
  }
}

void DbusStatusItem::setMenuNeedsUpdate(std::function<void()> callback) { needsUpdate_ = std::move(callback); }

void DbusStatusItem::popUpMenu(int x, int y) {
  // After the panel's call is answered; the menu rebuilds as it opens.
  QTimer::singleShot(0, this, [this, x, y] { menu_->popup(QPoint(x, y)); });
}

QVariant DbusStatusItem::property(const QString& name) const {
  if (name == QStringLiteral("Category")) return QStringLiteral("ApplicationStatus");
  if (name == QStringLiteral("Id")) {
    const QString id = QCoreApplication::applicationName();
    return id.isEmpty() ? QStringLiteral("quorbel") : id;
  }
  if (name == QStringLiteral("Title")) return title_;
  if (name == QStringLiteral("Status")) return visible_ ? QStringLiteral("Active") : QStringLiteral("Passive");
  if (name == QStringLiteral("WindowId")) return 0;
  if (name == QStringLiteral("IconPixmap")) return QVariant::fromValue(pixmaps_);
  if (name == QStringLiteral("OverlayIconPixmap") || name == QStringLiteral("AttentionIconPixmap")) {
    return QVariant::fromValue(StatusIconPixmaps());
  }
  if (name == QStringLiteral("IconThemePath") || name == QStringLiteral("IconName") ||
      name == QStringLiteral("OverlayIconName") || name == QStringLiteral("AttentionIconName") ||
      name == QStringLiteral("AttentionMovieName")) {
    return QString();
  }
  // Panels show the title in bold and the text under it; the status alone
  // as the title would leave the panel to name the item by its process.
  if (name == QStringLiteral("ToolTip")) return QVariant::fromValue(StatusToolTip{{}, {}, title_, toolTip_});
  if (name == QStringLiteral("ItemIsMenu")) return true;
  if (name == QStringLiteral("Menu")) return QVariant::fromValue(DbusObjectPath{QString::fromLatin1(menuPath)});
  return {};
}

void DbusStatusItem::handleMessage(DBusMessage* message) {
  if (answerStandardCall(message, *bus_, kItemInterface, kPropertyNames,
                         [this](const QString& name) { return property(name); }, itemIntrospection())) {
    return;
  }
  const char* memberText = dbus_message_get_member(message);
  const std::string member = memberText != nullptr ? memberText : "";
  const std::string signature = dbus_message_get_signature(message);
  if ((member == "Activate" || member == "ContextMenu") && signature == "ii") {
    // The item is its menu: a panel that asks for an activation gets it.
    DbusArgs args(message);
    const int x = args.int32();
    const int y = args.int32();
    bus_->send(dbus_message_new_method_return(message));
    popUpMenu(x, y);
  } else if ((member == "SecondaryActivate" && signature == "ii") || (member == "Scroll" && signature == "is") ||
             (member == "ProvideXdgActivationToken" && signature == "s")) {
    bus_->send(dbus_message_new_method_return(message));
  } else {
    bus_->send(dbusErrorReply(message, DBUS_ERROR_UNKNOWN_METHOD, QString::fromStdString(member)));
  }
}

}  // namespace quorbel::platform
