#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <QStringList>

#include "platform/notifications/posted_notifications.h"
#include "platform/notifications/user_notifications.h"
#include "platform/runloop/scheduler.h"

class QDBusPendingCallWatcher;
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
  // What is kept of a request while it is shown: its answers, and whether
  // it is a question.
  PostedNotifications::Entry entryFor(const NotificationRequest& request, bool again) const;
  // `again`: a question the server let expire, posted once more. `ticket`
  // stands for it until the server gives its id.
  void notify(NotificationRequest request, std::uint64_t ticket, AddDone done, bool again);
  void notified(QDBusPendingCallWatcher* call, std::uint64_t ticket, const NotificationRequest& request,
                const AddDone& done, bool again);
  void finish(std::function<void()> task);
  // Hands what went away unanswered to the response handler.
  void deliverDismissals();
  // Asks the server that gave `id` to close it; while the quit withdraws,
  // the call is waited for with the rest of its deadline.
  void closeNotification(uint id);
  // The time left of the quit's deadline, in milliseconds (at least 1).
  int millisecondsLeft() const;

  // Takes in the answer to the Notify call of `ticket`, once.
  void answered(std::uint64_t ticket);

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
  // The Notify calls under way, by ticket, for the quit to wait on.
  struct Notifying {
    QDBusPendingCallWatcher* call = nullptr;
    std::function<void()> take;
  };
  std::map<std::uint64_t, Notifying> notifying_;
  // The authorisation requests waiting for the server, by number.
  std::map<std::uint64_t, AuthorizationDone> authorizing_;
  std::uint64_t nextAuthorization_ = 1;
  // Withdrawn for the quit: no new question is put.
  bool quitting_ = false;
  // While the quit withdraws: its deadline, and the closes it waits for.
  std::optional<std::chrono::steady_clock::time_point> withdrawDeadline_;
  std::vector<QDBusPendingCall> closing_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorbel::platform
