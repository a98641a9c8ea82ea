#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

#include "platform/notifications/posted_notifications.h"
#include "platform/notifications/user_notifications.h"
#include "platform/runloop/scheduler.h"

class QDBusServiceWatcher;

namespace quorbel::platform {

// The bus side of makeFreedesktopNotifications. A QObject only because the
// bus delivers its signals to slots.
class FreedesktopSession final : public QObject, public UserNotifications {
  Q_OBJECT

 public:
  FreedesktopSession(MainLoop& main, std::string appName, std::string appIcon,
                     std::filesystem::path appIconFile = {});
  ~FreedesktopSession() override;

  void requestAuthorization(int options, AuthorizationDone done) override;
  void notificationSettings(SettingsDone done) override;
  void setCategories(std::vector<NotificationCategory> categories) override;
  void add(NotificationRequest request, AddDone done) override;
  void setResponseHandler(ResponseHandler handler) override;
  void withdrawAnswerable(double withinSeconds) override;

 private slots:
  void onActionInvoked(uint id, const QString& actionKey, const QDBusMessage& message);
  void onClosed(uint id, uint reason, const QDBusMessage& message);

 private:
  // Asks the server for its capabilities: true when one answered.
  void probe(std::function<void(bool up)> then);
  // `again`: a question the server let expire, posted once more.
  void notify(NotificationRequest request, AddDone done, bool again = false);
  void finish(std::function<void()> task);
  // Hands what went away unanswered to the response handler.
  void deliverDismissals();
  void closeNotification(uint id);

  MainLoop& main_;
  std::string appName_;
  std::string appIcon_;
  std::filesystem::path appIconFile_;
  QDBusConnection bus_;
  QDBusServiceWatcher* watcher_ = nullptr;
  QStringList capabilities_;
  std::map<std::string, NotificationCategory> categories_;
  PostedNotifications posted_;
  ResponseHandler handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorbel::platform
