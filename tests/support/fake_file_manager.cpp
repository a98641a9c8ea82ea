#include "tests/support/fake_file_manager.h"

#include <atomic>
#include <mutex>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

namespace quorbel::test {
namespace {

const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");
std::atomic<int> fileManagerConnections{0};

}  // namespace

struct FakeFileManager::State {
  mutable std::mutex mutex;
  std::vector<std::string> calls;
};

// Called on the bus's own thread.
class FakeFileManagerObject final : public QDBusVirtualObject {
 public:
  explicit FakeFileManagerObject(std::shared_ptr<FakeFileManager::State> state) : state_(std::move(state)) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != kService) return false;
    const QString member = message.member();
    if (member != QStringLiteral("ShowItems") && member != QStringLiteral("ShowFolders") &&
        member != QStringLiteral("ShowItemProperties")) {
      return false;
    }
    const QVariantList args = message.arguments();
    {
      std::lock_guard lock(state_->mutex);
      for (const QString& uri : args.value(0).toStringList()) {
        state_->calls.push_back(member.toStdString() + " " + uri.toStdString());
      }
    }
    connection.send(message.createReply());
    return true;
  }

 private:
  std::shared_ptr<FakeFileManager::State> state_;
};

FakeFileManager::FakeFileManager() : state_(std::make_shared<State>()) {}
FakeFileManager::~FakeFileManager() { stop(); }

bool FakeFileManager::start() {
  connectionName_ = QStringLiteral("quorbel-fake-file-manager-%1").arg(fileManagerConnections++);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
  if (!bus.isConnected()) return false;
  object_ = std::make_unique<FakeFileManagerObject>(state_);
  if (!bus.registerVirtualObject(kPath, object_.get())) return false;
  return bus.registerService(kService);
}

void FakeFileManager::stop() {
  if (connectionName_.isEmpty()) return;
  {
    QDBusConnection bus(connectionName_);
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
  }
  QDBusConnection::disconnectFromBus(connectionName_);
  connectionName_.clear();
  object_.reset();
}

std::vector<std::string> FakeFileManager::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace quorbel::test
