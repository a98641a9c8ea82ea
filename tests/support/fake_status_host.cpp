#include "tests/support/fake_status_host.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

namespace quorbel::test {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
std::atomic<int> counter{0};

QString watcherIntrospection() {
  return QStringLiteral(
      "<interface name=\"org.kde.StatusNotifierWatcher\">"
      "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
      "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
      "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
      "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
      "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
      "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
      "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
      "<signal name=\"StatusNotifierHostRegistered\"/>"
      "</interface>");
}

std::vector<FakeStatusHost::Pixmap> readPixmaps(const QDBusArgument& arg) {
  std::vector<FakeStatusHost::Pixmap> list;
  arg.beginArray();
  while (!arg.atEnd()) {
    FakeStatusHost::Pixmap p;
    arg.beginStructure();
    arg >> p.width >> p.height >> p.argb;
    arg.endStructure();
    list.push_back(p);
  }
  arg.endArray();
  return list;
}

void readLayout(const QDBusArgument& arg, std::vector<FakeStatusHost::MenuItem>* items) {
  arg.beginStructure();
  int id = 0;
  QVariantMap props;
  arg >> id >> props;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    const QDBusArgument childArg = child.variant().value<QDBusArgument>();
    childArg.beginStructure();
    int childId = 0;
    QVariantMap childProps;
    childArg >> childId >> childProps;
    childArg.endStructure();
    if (items != nullptr) {
      FakeStatusHost::MenuItem item;
      item.label = childProps.value(QStringLiteral("type")).toString() == QStringLiteral("separator")
                       ? "--"
                       : childProps.value(QStringLiteral("label")).toString().remove(QChar('_')).toStdString();
      item.enabled = childProps.value(QStringLiteral("enabled"), true).toBool();
      item.hasSubmenu = childProps.value(QStringLiteral("children-display")).toString() == QStringLiteral("submenu");
      items->push_back(item);
    }
  }
  arg.endArray();
  arg.endStructure();
}

}  // namespace

struct FakeStatusHost::State {
  mutable std::mutex mutex;
  std::vector<std::pair<QString, QString>> items;  // service, path
  int newIcons = 0;
  int fetches = 0;
  long long bytes = 0;
};

// Answers on the bus's own thread.
class FakeWatcherObject final : public QDBusVirtualObject {
 public:
  explicit FakeWatcherObject(std::shared_ptr<FakeStatusHost::State> state) : state_(std::move(state)) {}
  QString introspect(const QString&) const override { return watcherIntrospection(); }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == kProperties) {
      const QString name = message.arguments().value(1).toString();
      if (member == QStringLiteral("Get")) {
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(property(name)))));
        return true;
      }
      if (member == QStringLiteral("GetAll")) {
        QVariantMap all;
        for (const char* n : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"}) {
          all.insert(QString::fromLatin1(n), property(QString::fromLatin1(n)));
        }
        connection.send(message.createReply(all));
        return true;
      }
      return false;
    }
    if (member == QStringLiteral("RegisterStatusNotifierItem")) {
      QString service = message.arguments().value(0).toString();
      QString path = QStringLiteral("/StatusNotifierItem");
      if (service.startsWith(QChar('/'))) {
        path = service;
        service = message.service();
      }
      {
        std::lock_guard lock(state_->mutex);
        state_->items.emplace_back(service, path);
      }
      connection.send(message.createReply());
      return true;
    }
    if (member == QStringLiteral("RegisterStatusNotifierHost")) {
      connection.send(message.createReply());
      return true;
    }
    return false;
  }

 private:
  QVariant property(const QString& name) const {
    if (name == QStringLiteral("IsStatusNotifierHostRegistered")) return true;
    if (name == QStringLiteral("ProtocolVersion")) return 0;
    QStringList list;
    std::lock_guard lock(state_->mutex);
    for (const auto& [service, path] : state_->items) list << service + path;
    return list;
  }
  std::shared_ptr<FakeStatusHost::State> state_;
};

FakeStatusHost::FakeStatusHost() : state_(std::make_shared<State>()) {}

FakeStatusHost::~FakeStatusHost() {
  listener_.reset();
  if (!connectionName_.isEmpty()) {
    {
      QDBusConnection bus(connectionName_);
      bus.unregisterService(kWatcherService);
      bus.unregisterObject(kWatcherPath);
    }
    QDBusConnection::disconnectFromBus(connectionName_);
  }
  if (thread_) {
    thread_->quit();
    thread_->wait();
  }
}

bool FakeStatusHost::start() {
  connectionName_ = QStringLiteral("quorbel-fake-status-host-%1").arg(counter++);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
  if (!bus.isConnected()) return false;
  watcher_ = std::make_unique<FakeWatcherObject>(state_);
  thread_ = std::make_unique<QThread>();
  thread_->start();
  watcher_->moveToThread(thread_.get());
  if (!bus.registerVirtualObject(kWatcherPath, watcher_.get())) return false;
  listener_ = std::make_unique<StatusHostListener>(state_, connectionName_);
  return bus.registerService(kWatcherService);
}

bool FakeStatusHost::waitForItem(int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!items().empty()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return !items().empty();
}

std::vector<QString> FakeStatusHost::items() const {
  std::lock_guard lock(state_->mutex);
  std::vector<QString> list;
  for (const auto& [service, path] : state_->items) list.push_back(service);
  return list;
}

namespace {

std::optional<QDBusMessage> callItem(const QString& connection, const QString& service,
                                     const QString& path, const QString& interface,
                                     const QString& member, const QVariantList& args) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, member);
  message.setArguments(args);
  QDBusMessage reply = QDBusConnection(connection).call(message, QDBus::BlockWithGui, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  return reply;
}

std::optional<QVariant> itemProperty(const QString& connection, const std::pair<QString, QString>& item,
                                     const QString& name) {
  auto reply = callItem(connection, item.first, item.second, kProperties, QStringLiteral("Get"),
                        {kItemInterface, name});
  if (!reply || reply->arguments().isEmpty()) return std::nullopt;
  return reply->arguments()[0].value<QDBusVariant>().variant();
}

}  // namespace

std::optional<std::vector<FakeStatusHost::Pixmap>> FakeStatusHost::iconPixmap() {
  std::pair<QString, QString> item;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    item = state_->items.back();
  }
  auto value = itemProperty(connectionName_, item, QStringLiteral("IconPixmap"));
  if (!value) return std::nullopt;
  return readPixmaps(value->value<QDBusArgument>());
}

std::optional<std::string> FakeStatusHost::toolTipTitle() {
  std::pair<QString, QString> item;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    item = state_->items.back();
  }
  auto value = itemProperty(connectionName_, item, QStringLiteral("ToolTip"));
  if (!value) return std::nullopt;
  const QDBusArgument arg = value->value<QDBusArgument>();
  QString icon, title, text;
  arg.beginStructure();
  arg >> icon;
  readPixmaps(arg);
  arg >> title >> text;
  arg.endStructure();
  return title.toStdString();
}

std::optional<std::string> FakeStatusHost::status() {
  std::pair<QString, QString> item;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    item = state_->items.back();
  }
  auto value = itemProperty(connectionName_, item, QStringLiteral("Status"));
  if (!value) return std::nullopt;
  return value->toString().toStdString();
}

std::optional<std::vector<FakeStatusHost::MenuItem>> FakeStatusHost::openMenu() {
  std::pair<QString, QString> item;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    item = state_->items.back();
  }
  auto menuPath = itemProperty(connectionName_, item, QStringLiteral("Menu"));
  if (!menuPath) return std::nullopt;
  const QString path = menuPath->value<QDBusObjectPath>().path();
  const QString menu = QStringLiteral("com.canonical.dbusmenu");
  if (!callItem(connectionName_, item.first, path, menu, QStringLiteral("AboutToShow"), {0})) {
    return std::nullopt;
  }
  auto layout = callItem(connectionName_, item.first, path, menu, QStringLiteral("GetLayout"),
                         {0, -1, QStringList()});
  if (!layout || layout->arguments().size() < 2) return std::nullopt;
  std::vector<MenuItem> items;
  readLayout(layout->arguments()[1].value<QDBusArgument>(), &items);
  return items;
}

bool FakeStatusHost::followNewIcon() {
  std::pair<QString, QString> item;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return false;
    item = state_->items.back();
  }
  return QDBusConnection(connectionName_)
      .connect(item.first, item.second, kItemInterface, QStringLiteral("NewIcon"), listener_.get(),
               SLOT(onNewIcon()));
}

int FakeStatusHost::newIconSignals() const {
  std::lock_guard lock(state_->mutex);
  return state_->newIcons;
}
int FakeStatusHost::iconFetches() const {
  std::lock_guard lock(state_->mutex);
  return state_->fetches;
}
long long FakeStatusHost::iconBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

void StatusHostListener::onNewIcon() {
  std::pair<QString, QString> item;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->newIcons;
    if (state_->items.empty()) return;
    item = state_->items.back();
  }
  QDBusMessage message =
      QDBusMessage::createMethodCall(item.first, item.second, kProperties, QStringLiteral("Get"));
  message << kItemInterface << QStringLiteral("IconPixmap");
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(connection_).asyncCall(message), this);
  auto state = state_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [state](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    long long bytes = 0;
    for (const auto& p : readPixmaps(reply.arguments()[0].value<QDBusVariant>().variant().value<QDBusArgument>())) {
      bytes += p.argb.size();
    }
    std::lock_guard lock(state->mutex);
    ++state->fetches;
    state->bytes += bytes;
  });
}

}  // namespace quorbel::test
