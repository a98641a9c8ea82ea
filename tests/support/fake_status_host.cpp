#include "tests/support/fake_status_host.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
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
std::atomic<int> statusHostConnections{0};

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

FakeStatusHost::MenuItem readItem(const QDBusArgument& arg) {
  FakeStatusHost::MenuItem item;
  QVariantMap props;
  arg.beginStructure();
  arg >> item.id >> props;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    item.children.push_back(readItem(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  const QString raw = props.value(QStringLiteral("label")).toString();
  item.rawLabel = raw.toStdString();
  item.label = props.value(QStringLiteral("type")).toString() == QStringLiteral("separator")
                   ? "--"
                   : QString(raw).remove(QChar('_')).toStdString();
  item.enabled = props.value(QStringLiteral("enabled"), true).toBool();
  item.visible = props.value(QStringLiteral("visible"), true).toBool();
  item.hasSubmenu = props.value(QStringLiteral("children-display")).toString() == QStringLiteral("submenu");
  item.toggleType = props.value(QStringLiteral("toggle-type")).toString().toStdString();
  item.toggleState = props.value(QStringLiteral("toggle-state"), -1).toInt();
  if (props.contains(QStringLiteral("shortcut"))) {
    const QDBusArgument chords = props.value(QStringLiteral("shortcut")).value<QDBusArgument>();
    chords.beginArray();
    while (!chords.atEnd()) {
      QStringList chord;
      chords >> chord;
      std::vector<std::string> keys;
      for (const QString& key : chord) keys.push_back(key.toStdString());
      item.shortcut.push_back(keys);
    }
    chords.endArray();
  }
  return item;
}

}  // namespace

struct FakeStatusHost::State {
  mutable std::mutex mutex;
  std::vector<std::pair<QString, QString>> items;  // service, path
  int newIcons = 0;
  int fetches = 0;
  long long bytes = 0;
  int layoutUpdates = 0;
  int hostReads = 0;
  int hostReadDelayMs = 0;
  std::vector<std::thread> lateAnswers;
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
        QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusVariant(property(name))));
        if (name == QStringLiteral("IsStatusNotifierHostRegistered")) {
          std::lock_guard lock(state_->mutex);
          ++state_->hostReads;
          if (state_->hostReadDelayMs > 0) {
            // A panel held up at a loaded login: the answer comes, late.
            state_->lateAnswers.emplace_back([connection, reply, delay = state_->hostReadDelayMs] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delay));
              QDBusConnection(connection).send(reply);
            });
            return true;
          }
        }
        connection.send(reply);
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
  std::vector<std::thread> late;
  {
    std::lock_guard lock(state_->mutex);
    late.swap(state_->lateAnswers);
  }
  for (std::thread& answer : late) answer.join();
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
  connectionName_ = QStringLiteral("quorbel-fake-status-host-%1").arg(statusHostConnections++);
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

void FakeStatusHost::setHostReadDelay(int milliseconds) {
  std::lock_guard lock(state_->mutex);
  state_->hostReadDelayMs = milliseconds;
}

int FakeStatusHost::hostReads() const {
  std::lock_guard lock(state_->mutex);
  return state_->hostReads;
}

std::vector<QString> FakeStatusHost::items() const {
  std::lock_guard lock(state_->mutex);
  std::vector<QString> list;
  for (const auto& [service, path] : state_->items) list.push_back(service);
  return list;
}


QDBusMessage callRunningEvents(const QDBusConnection& bus, const QDBusMessage& call, int milliseconds) {
  QDBusPendingCall pending = bus.asyncCall(call, milliseconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!pending.isFinished() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  if (!pending.isFinished()) {
    return call.createErrorReply(QDBusError::NoReply, QStringLiteral("no answer in time"));
  }
  return pending.reply();
}

namespace {

std::optional<QDBusMessage> callItem(const QString& connection, const QString& service,
                                     const QString& path, const QString& interface,
                                     const QString& member, const QVariantList& args) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, member);
  message.setArguments(args);
  QDBusMessage reply = callRunningEvents(QDBusConnection(connection), message);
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
  const auto both = toolTip();
  if (!both) return std::nullopt;
  return both->first;
}

std::optional<std::string> FakeStatusHost::toolTipText() {
  const auto both = toolTip();
  if (!both) return std::nullopt;
  return both->second;
}

std::optional<std::pair<std::string, std::string>> FakeStatusHost::toolTip() {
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
  return std::make_pair(title.toStdString(), text.toStdString());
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

namespace {

const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

}  // namespace

std::optional<std::pair<QString, QString>> FakeStatusHost::lastItem() const {
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  return state_->items.back();
}

std::optional<std::pair<QString, QString>> FakeStatusHost::menuObject() {
  const auto item = lastItem();
  if (!item) return std::nullopt;
  auto menuPath = itemProperty(connectionName_, *item, QStringLiteral("Menu"));
  if (!menuPath) return std::nullopt;
  return std::pair{item->first, menuPath->value<QDBusObjectPath>().path()};
}

std::optional<bool> FakeStatusHost::aboutToShow(int id) {
  const auto menu = menuObject();
  if (!menu) return std::nullopt;
  auto reply = test::callItem(connectionName_, menu->first, menu->second, kMenuInterface,
                              QStringLiteral("AboutToShow"), {id});
  if (!reply || reply->arguments().isEmpty()) return std::nullopt;
  return reply->arguments()[0].toBool();
}

std::optional<std::vector<FakeStatusHost::MenuItem>> FakeStatusHost::menuLayout() {
  const auto menu = menuObject();
  if (!menu) return std::nullopt;
  auto layout = test::callItem(connectionName_, menu->first, menu->second, kMenuInterface,
                               QStringLiteral("GetLayout"), {0, -1, QStringList()});
  if (!layout || layout->arguments().size() < 2) return std::nullopt;
  return readItem(layout->arguments()[1].value<QDBusArgument>()).children;
}

std::optional<std::vector<FakeStatusHost::MenuItem>> FakeStatusHost::openMenu() {
  if (!aboutToShow(0)) return std::nullopt;
  return menuLayout();
}

bool FakeStatusHost::menuEvent(int id, const std::string& eventId) {
  const auto menu = menuObject();
  if (!menu) return false;
  return test::callItem(connectionName_, menu->first, menu->second, kMenuInterface, QStringLiteral("Event"),
                        {id, QString::fromStdString(eventId), QVariant::fromValue(QDBusVariant(0)), 0u})
      .has_value();
}

std::optional<QVariantList> FakeStatusHost::callMenu(const std::string& interface, const std::string& member,
                                                     const QVariantList& args) {
  const auto menu = menuObject();
  if (!menu) return std::nullopt;
  auto reply = test::callItem(connectionName_, menu->first, menu->second, QString::fromStdString(interface),
                              QString::fromStdString(member), args);
  if (!reply) return std::nullopt;
  return reply->arguments();
}

bool FakeStatusHost::callItem(const std::string& member, const QVariantList& args) {
  const auto item = lastItem();
  if (!item) return false;
  return test::callItem(connectionName_, item->first, item->second, kItemInterface,
                        QString::fromStdString(member), args)
      .has_value();
}

bool FakeStatusHost::itemOnBus() {
  const auto item = lastItem();
  if (!item) return false;
  auto reply = test::callItem(connectionName_, QStringLiteral("org.freedesktop.DBus"),
                              QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
                              QStringLiteral("NameHasOwner"), {item->first});
  return reply && !reply->arguments().isEmpty() && reply->arguments()[0].toBool();
}

bool FakeStatusHost::followMenu() {
  const auto menu = menuObject();
  if (!menu) return false;
  return QDBusConnection(connectionName_)
      .connect(menu->first, menu->second, kMenuInterface, QStringLiteral("LayoutUpdated"), listener_.get(),
               SLOT(onLayoutUpdated()));
}

int FakeStatusHost::layoutUpdates() const {
  std::lock_guard lock(state_->mutex);
  return state_->layoutUpdates;
}

void StatusHostListener::onLayoutUpdated() {
  std::lock_guard lock(state_->mutex);
  ++state_->layoutUpdates;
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

std::optional<std::vector<FakeStatusHost::MenuItem>> registeredItemMenu(const QDBusConnection& bus) {
  auto get = [&bus](const QString& service, const QString& path, const QString& interface,
                    const QString& name) -> std::optional<QVariant> {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, kProperties, QStringLiteral("Get"));
    call.setArguments({interface, name});
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply.arguments()[0].value<QDBusVariant>().variant();
  };
  const auto items = get(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("RegisteredStatusNotifierItems"));
  if (!items || items->toStringList().isEmpty()) return std::nullopt;
  // "service/path", or a bare service at the usual path.
  const QString first = items->toStringList().first();
  const qsizetype slash = first.indexOf(QChar('/'));
  const QString service = slash < 0 ? first : first.left(slash);
  const QString path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : first.mid(slash);
  const auto menuPath = get(service, path, kItemInterface, QStringLiteral("Menu"));
  if (!menuPath) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(service, menuPath->value<QDBusObjectPath>().path(),
                                                     kMenuInterface, QStringLiteral("GetLayout"));
  call.setArguments({0, -1, QStringList()});
  const QDBusMessage layout = bus.call(call, QDBus::Block, 5000);
  if (layout.type() != QDBusMessage::ReplyMessage || layout.arguments().size() < 2) return std::nullopt;
  return readItem(layout.arguments()[1].value<QDBusArgument>()).children;
}

}  // namespace quorbel::test
