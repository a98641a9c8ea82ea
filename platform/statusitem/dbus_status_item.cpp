#include "platform/statusitem/dbus_status_item.h"

#include <unistd.h>

#include <atomic>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QPoint>
#include <QTimer>

#include "platform/statusitem/dbus_menu_exporter.h"
#include "platform/statusitem/dbus_standard_calls.h"

namespace quorbel::platform {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

std::atomic<int> itemCounter{0};

const char* const kPropertyNames[] = {
    "Category",          "Id",           "Title",           "Status",           "WindowId",
    "IconThemePath",     "IconName",     "IconPixmap",      "OverlayIconName",  "OverlayIconPixmap",
    "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip", "ItemIsMenu", "Menu"};

QString introspection() {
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

QColor panelTint() { return QGuiApplication::palette().color(QPalette::WindowText); }

}  // namespace

bool DbusStatusItem::watcherPresent() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  return bus.interface()->isServiceRegistered(kWatcherService).value();
}

DbusStatusItem::DbusStatusItem()
    : connectionName_(QStringLiteral("quorbel-status-item-%1").arg(++itemCounter)),
      bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)),
      service_(QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(itemCounter.load())),
      menu_(std::make_unique<QMenu>()),
      exporter_(std::make_unique<DbusMenuExporter>(*menu_, bus_, QString::fromLatin1(menuPath))) {
  registerDbusWireTypes();
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    if (needsUpdate_) needsUpdate_();
  });
  if (!bus_.isConnected()) return;
  bus_.registerVirtualObject(QString::fromLatin1(itemPath), this);
  bus_.registerVirtualObject(QString::fromLatin1(menuPath), exporter_.get());
  // A panel that starts (or restarts) takes the watcher's name: tell it
  // about the item again, or the icon would be lost with the old panel.
  watcher_ = new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  QObject::connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                   [this](const QString&, const QString&, const QString& owner) {
                     if (visible_ && !owner.isEmpty()) registerWithWatcher();
                   });
}

DbusStatusItem::~DbusStatusItem() {
  if (bus_.isConnected()) {
    if (visible_) bus_.unregisterService(service_);
    bus_.unregisterObject(QString::fromLatin1(menuPath));
    bus_.unregisterObject(QString::fromLatin1(itemPath));
  }
  exporter_.reset();
  menu_.reset();
  QDBusConnection::disconnectFromBus(connectionName_);
}

void DbusStatusItem::registerWithWatcher() {
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << service_;
  // No answer is awaited: a watcher that is not there yet will be told when
  // it takes its name.
  bus_.asyncCall(call);
}

void DbusStatusItem::emitSignal(const QString& name, const QVariantList& args) {
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(itemPath), kItemInterface, name);
  signal.setArguments(args);
  bus_.send(signal);
}

void DbusStatusItem::setImage(const QIcon& icon, bool isTemplate) {
  const QColor tint = panelTint();
  if (icon.cacheKey() == icon_.cacheKey() && isTemplate == template_ && (!isTemplate || tint == tint_)) {
    return;
  }
  icon_ = icon;
  template_ = isTemplate;
  tint_ = tint;
  pixmaps_ = cache_.pixmaps(icon, isTemplate, tint);
  if (visible_) emitSignal(QStringLiteral("NewIcon"));
}

void DbusStatusItem::setToolTip(const std::string& text) {
  const QString tip = QString::fromStdString(text);
  if (tip == toolTip_) return;
  toolTip_ = tip;
  if (visible_) emitSignal(QStringLiteral("NewToolTip"));
}

void DbusStatusItem::setVisible(bool visible) {
  if (visible == visible_ || !bus_.isConnected()) {
    visible_ = visible;
    return;
  }
  visible_ = visible;
  if (visible) {
    bus_.registerService(service_);
    registerWithWatcher();
    emitSignal(QStringLiteral("NewStatus"), {QStringLiteral("Active")});
  } else {
    // A panel that keeps the item sees it passive; the watcher drops it
    // once its name is gone.
    emitSignal(QStringLiteral("NewStatus"), {QStringLiteral("Passive")});
    bus_.unregisterService(service_);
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
  if (name == QStringLiteral("Title")) return QGuiApplication::applicationDisplayName();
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
  if (name == QStringLiteral("ToolTip")) return QVariant::fromValue(StatusToolTip{{}, {}, toolTip_, {}});
  if (name == QStringLiteral("ItemIsMenu")) return true;
  if (name == QStringLiteral("Menu")) return QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(menuPath)));
  return {};
}

QString DbusStatusItem::introspect(const QString&) const { return introspection(); }

bool DbusStatusItem::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  const QString member = message.member();
  const QString signature = message.signature();
  const QVariantList args = message.arguments();
  auto fail = [&](QDBusError::ErrorType type, const QString& text) {
    connection.send(message.createErrorReply(type, text));
  };

  if (auto handled = answerStandardCall(message, connection, kItemInterface, kPropertyNames,
                                        [this](const QString& name) { return property(name); })) {
    return *handled;
  }
  if ((member == QStringLiteral("Activate") || member == QStringLiteral("ContextMenu")) &&
      signature == QStringLiteral("ii")) {
    // The item is its menu: a panel that asks for an activation gets it.
    connection.send(message.createReply());
    popUpMenu(args[0].toInt(), args[1].toInt());
  } else if ((member == QStringLiteral("SecondaryActivate") && signature == QStringLiteral("ii")) ||
             (member == QStringLiteral("Scroll") && signature == QStringLiteral("is")) ||
             (member == QStringLiteral("ProvideXdgActivationToken") && signature == QStringLiteral("s"))) {
    connection.send(message.createReply());
  } else {
    fail(QDBusError::UnknownMethod, member);
  }
  return true;
}

}  // namespace quorbel::platform
