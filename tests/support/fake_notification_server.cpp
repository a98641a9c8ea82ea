#include "tests/support/fake_notification_server.h"

#include <atomic>
#include <utility>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

namespace quorbel::test {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

std::atomic<int> connectionCounter{0};

}  // namespace

struct FakeNotificationServer::State {
  mutable std::mutex mutex;
  std::vector<std::string> capabilities{"actions", "body"};
  std::string failNotify;
  bool vanish = false;
  bool hold = false;
  std::vector<QDBusMessage> held;
  std::vector<std::uint32_t> heldIds;
  std::vector<NotifyCall> calls;
  std::vector<std::uint32_t> closeCalls;
  std::uint32_t lastId = 0;
  QString connectionName;
};

// Answers the server's methods; the bus may call it on its own thread, so
// everything it touches sits behind the state's lock.
class FakeNotificationObject final : public QDBusVirtualObject {
 public:
  explicit FakeNotificationObject(std::shared_ptr<FakeNotificationServer::State> state)
      : state_(std::move(state)) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != kInterface) return false;
    const QString member = message.member();
    if (member == QStringLiteral("GetCapabilities")) {
      QStringList caps;
      {
        std::lock_guard lock(state_->mutex);
        for (const auto& c : state_->capabilities) caps << QString::fromStdString(c);
      }
      connection.send(message.createReply(QVariant(caps)));
      return true;
    }
    if (member == QStringLiteral("GetServerInformation")) {
      connection.send(message.createReply(QVariantList{QStringLiteral("fake"), QStringLiteral("quorbel tests"),
                                                       QStringLiteral("1"), QStringLiteral("1.2")}));
      return true;
    }
    if (member == QStringLiteral("CloseNotification")) {
      if (!message.arguments().isEmpty()) {
        std::lock_guard lock(state_->mutex);
        state_->closeCalls.push_back(message.arguments()[0].toUInt());
      }
      connection.send(message.createReply());
      return true;
    }
    if (member != QStringLiteral("Notify")) return false;
    const QVariantList args = message.arguments();
    if (args.size() != 8) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                               QStringLiteral("Notify takes 8 arguments")));
      return true;
    }
    FakeNotificationServer::NotifyCall call;
    call.appName = args[0].toString().toStdString();
    call.replacesId = args[1].toUInt();
    call.icon = args[2].toString().toStdString();
    call.summary = args[3].toString().toStdString();
    call.body = args[4].toString().toStdString();
    for (const auto& a : args[5].toStringList()) call.actions.push_back(a.toStdString());
    const auto hints = qdbus_cast<QVariantMap>(args[6]);
    call.hintCount = static_cast<int>(hints.size());
    for (auto it = hints.begin(); it != hints.end(); ++it) {
      if (it.value().typeId() == QMetaType::QString) {
        call.textHints.emplace(it.key().toStdString(), it.value().toString().toStdString());
      }
    }
    call.expireTimeout = args[7].toInt();

    std::string fail;
    bool vanish = false;
    std::uint32_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back(std::move(call));
      fail = state_->failNotify;
      vanish = std::exchange(state_->vanish, false);
      if (fail.empty() && !vanish) id = ++state_->lastId;
      if (id != 0 && state_->hold) {
        message.setDelayedReply(true);
        state_->held.push_back(message);
        state_->heldIds.push_back(id);
        return true;
      }
    }
    if (vanish) {
      // Leaving the bus from inside its own dispatch is not allowed: leave
      // from the event loop, before any answer.
      const QString name = state_->connectionName;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [name] { QDBusConnection::disconnectFromBus(name); },
          Qt::QueuedConnection);
      return true;
    }
    if (!fail.empty()) {
      connection.send(message.createErrorReply(QString::fromStdString(fail), QStringLiteral("refused")));
      return true;
    }
    connection.send(message.createReply(QVariant::fromValue(uint{id})));
    return true;
  }

 private:
  std::shared_ptr<FakeNotificationServer::State> state_;
};

FakeNotificationServer::FakeNotificationServer() : state_(std::make_shared<State>()) {}

FakeNotificationServer::~FakeNotificationServer() { stop(); }

bool FakeNotificationServer::start() {
  stop();
  connectionName_ = QStringLiteral("quorbel-fake-notifications-%1").arg(++connectionCounter);
  {
    std::lock_guard lock(state_->mutex);
    state_->connectionName = connectionName_;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
  if (!bus.isConnected()) return false;
  object_ = std::make_unique<FakeNotificationObject>(state_);
  if (!bus.registerVirtualObject(kPath, object_.get())) return false;
  return bus.registerService(kService);
}

void FakeNotificationServer::stop() {
  if (connectionName_.isEmpty()) return;
  QDBusConnection bus(connectionName_);
  if (bus.isConnected()) {
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
  }
  QDBusConnection::disconnectFromBus(connectionName_);
  connectionName_.clear();
  object_.reset();
}

QString FakeNotificationServer::uniqueName() const {
  if (connectionName_.isEmpty()) return {};
  QDBusConnection bus(connectionName_);
  return bus.isConnected() ? bus.baseService() : QString();
}

void FakeNotificationServer::setCapabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(state_->mutex);
  state_->capabilities = std::move(capabilities);
}

void FakeNotificationServer::failNotifyWith(std::string errorName) {
  std::lock_guard lock(state_->mutex);
  state_->failNotify = std::move(errorName);
}

void FakeNotificationServer::vanishOnNotify() {
  std::lock_guard lock(state_->mutex);
  state_->vanish = true;
}

void FakeNotificationServer::holdNotifyAnswers() {
  std::lock_guard lock(state_->mutex);
  state_->hold = true;
}

void FakeNotificationServer::releaseNotifyAnswers() {
  std::vector<QDBusMessage> held;
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(state_->mutex);
    state_->hold = false;
    held = std::exchange(state_->held, {});
    ids = std::exchange(state_->heldIds, {});
  }
  QDBusConnection bus(connectionName_);
  for (std::size_t i = 0; i < held.size(); ++i) bus.send(held[i].createReply(QVariant::fromValue(uint{ids[i]})));
}

std::vector<FakeNotificationServer::NotifyCall> FakeNotificationServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::uint32_t> FakeNotificationServer::closeCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->closeCalls;
}

std::uint32_t FakeNotificationServer::lastId() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastId;
}

void FakeNotificationServer::invokeAction(std::uint32_t id, const std::string& actionKey) {
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"));
  signal << uint{id} << QString::fromStdString(actionKey);
  QDBusConnection(connectionName_).send(signal);
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("NotificationClosed"));
  signal << uint{id} << uint{reason};
  QDBusConnection(connectionName_).send(signal);
}

void FakeNotificationServer::sendAsStranger(std::uint32_t id, const std::string& actionKey,
                                            const QString& destination) {
  const QString name = QStringLiteral("quorbel-stranger-%1").arg(++connectionCounter);
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    QDBusMessage signal =
        destination.isEmpty()
            ? QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"))
            : QDBusMessage::createTargetedSignal(destination, kPath, kInterface, QStringLiteral("ActionInvoked"));
    signal << uint{id} << QString::fromStdString(actionKey);
    bus.send(signal);
    // A round trip on the same connection: the bus has the signal once it
    // has answered this.
    bus.interface()->call(QStringLiteral("GetId"));
  }
  QDBusConnection::disconnectFromBus(name);
}

}  // namespace quorbel::test
