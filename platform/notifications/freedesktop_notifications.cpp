#include "platform/notifications/freedesktop_notifications.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QUrl>
#include <QVariantMap>

#include "platform/notifications/freedesktop_session.h"

namespace quorbel::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString q(const std::string& text) { return QString::fromStdString(text); }

// Servers that read the body as markup would otherwise take a site's "<" or
// "&" for a tag or an entity.
QString escapeMarkup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == u'&') {
      out += QStringLiteral("&amp;");
    } else if (c == u'<') {
      out += QStringLiteral("&lt;");
    } else if (c == u'>') {
      out += QStringLiteral("&gt;");
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<UserNotifications> makeFreedesktopNotifications(MainLoop& main,
                                                                const std::string& appName,
                                                                const std::string& appIcon,
                                                                const std::filesystem::path& appIconFile) {
  return std::make_unique<FreedesktopSession>(main, appName, appIcon, appIconFile);
}

FreedesktopSession::FreedesktopSession(MainLoop& main, std::string appName, std::string appIcon,
                                       std::filesystem::path appIconFile)
    : main_(main),
      appName_(std::move(appName)),
      appIcon_(std::move(appIcon)),
      appIconFile_(std::move(appIconFile)),
      bus_(QDBusConnection::sessionBus()) {
  if (!bus_.isConnected()) return;
  // Any sender: the owner is checked here, because a signal sent straight to
  // us reaches us whatever the match rules say.
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(onActionInvoked(uint, QString, QDBusMessage)));
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(onClosed(uint, uint, QDBusMessage)));
  watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) {
            posted_.ownerIs(newOwner.toStdString());
            deliverDismissals();
          });
  auto* call = new QDBusPendingCallWatcher(bus_.interface()->asyncCall(QStringLiteral("GetNameOwner"), kService),
                                           this);
  connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QString> reply = *w;
    // A change seen meanwhile is newer than this answer.
    if (reply.isValid() && posted_.owner().empty()) {
      posted_.ownerIs(reply.value().toStdString());
      deliverDismissals();
    }
  });
}

FreedesktopSession::~FreedesktopSession() { *alive_ = false; }

void FreedesktopSession::finish(std::function<void()> task) {
  main_.post([alive = alive_, task = std::move(task)] {
    if (*alive) task();
  });
}

void FreedesktopSession::deliverDismissals() {
  for (auto& response : posted_.takeDismissals()) {
    finish([this, response = std::move(response)] {
      if (handler_) handler_(response);
    });
  }
}

void FreedesktopSession::closeNotification(uint id) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
  message << id;
  bus_.asyncCall(message);
}

void FreedesktopSession::probe(std::function<void(bool up)> then) {
  if (!bus_.isConnected()) {
    then(false);
    return;
  }
  const QDBusMessage message =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(call, &QDBusPendingCallWatcher::finished, this,
          [this, then = std::move(then)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            QDBusPendingReply<QStringList> reply = *w;
            if (!reply.isValid()) {
              then(false);
              return;
            }
            posted_.ownerIs(reply.reply().service().toStdString());
            deliverDismissals();
            capabilities_ = reply.value();
            then(true);
          });
}

void FreedesktopSession::requestAuthorization(int, AuthorizationDone done) {
  probe([this, done = std::move(done)](bool up) {
    finish([done, up] {
      if (done) done(up, std::nullopt);
    });
  });
}

void FreedesktopSession::notificationSettings(SettingsDone done) {
  probe([this, done = std::move(done)](bool up) {
    const NotificationSettings settings =
        up ? NotificationSettings{NotificationAuthorizationStatus::authorized, NotificationSetting::enabled}
           : NotificationSettings{NotificationAuthorizationStatus::denied, NotificationSetting::disabled,
                                  false};
    finish([done, settings] {
      if (done) done(settings);
    });
  });
}

void FreedesktopSession::setCategories(std::vector<NotificationCategory> categories) {
  categories_.clear();
  for (auto& c : categories) {
    const std::string id = c.identifier;
    categories_.insert_or_assign(id, std::move(c));
  }
}

void FreedesktopSession::add(NotificationRequest request, AddDone done) {
  // The capabilities decide how the body is written, and say whether a
  // server is there at all.
  probe([this, request = std::move(request), done = std::move(done)](bool up) mutable {
    if (!up) {
      finish([done] {
        if (done) done(std::string("no notification server on the session bus"));
      });
      return;
    }
    notify(std::move(request), std::move(done));
  });
}

void FreedesktopSession::notify(NotificationRequest request, AddDone done, bool again) {
  PostedNotifications::Entry entry{request.identifier, request.content.userInfo, {}};
  QStringList actions;
  if (auto it = categories_.find(request.content.categoryIdentifier);
      !request.content.categoryIdentifier.empty() && it != categories_.end()) {
    for (const auto& action : it->second.actions) {
      actions << q(action.identifier) << q(action.title);
      entry.actionKeys.insert(action.identifier);
    }
    entry.reportsDismissal = (it->second.options & NotificationCategory::customDismissAction) != 0;
  }
  if (entry.reportsDismissal && !again) entry.again = request.content;
  QString body = q(request.content.body);
  if (capabilities_.contains(QStringLiteral("body-markup"))) body = escapeMarkup(body);

  QVariantMap hints;
  std::error_code missing;
  if (!appIconFile_.empty() && std::filesystem::is_regular_file(appIconFile_, missing)) {
    hints.insert(QStringLiteral("image-path"),
                 QUrl::fromLocalFile(QString::fromStdString(appIconFile_.string())).toString());
  }
  // A question waits for its answer: no expiry, and kept after an action
  // on servers that would drop it (this object closes it once answered).
  int expireTimeout = -1;
  if (entry.reportsDismissal) {
    expireTimeout = 0;
    hints.insert(QStringLiteral("resident"), true);
  }

  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  message << q(appName_) << uint{0} << q(appIcon_) << q(request.content.title) << body << actions
          << hints << expireTimeout;
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(call, &QDBusPendingCallWatcher::finished, this,
          [this, entry = std::move(entry), done = std::move(done), again](QDBusPendingCallWatcher* w) mutable {
            w->deleteLater();
            QDBusPendingReply<uint> reply = *w;
            if (!reply.isValid()) {
              // A question that could not be put back went away unanswered.
              if (again) {
                finish([this, response = NotificationResponse{std::string(dismissActionIdentifier),
                                                              entry.requestIdentifier, entry.userInfo}] {
                  if (handler_) handler_(response);
                });
              }
              const std::string error = reply.error().message().toStdString();
              finish([done, error] {
                if (done) done(error.empty() ? std::string("the notification server failed") : error);
              });
              return;
            }
            posted_.posted(reply.reply().service().toStdString(), reply.value(), std::move(entry));
            deliverDismissals();
            finish([done] {
              if (done) done(std::nullopt);
            });
          });
}

void FreedesktopSession::setResponseHandler(ResponseHandler handler) { handler_ = std::move(handler); }

void FreedesktopSession::onActionInvoked(uint id, const QString& actionKey, const QDBusMessage& message) {
  auto response = posted_.actionInvoked(message.service().toStdString(), id, actionKey.toStdString());
  if (!response) return;
  // Answered: off the screen, whether or not the server takes it off itself.
  closeNotification(id);
  finish([this, response = std::move(*response)] {
    if (handler_) handler_(response);
  });
}

void FreedesktopSession::onClosed(uint id, uint reason, const QDBusMessage& message) {
  auto again = posted_.closed(message.service().toStdString(), id, reason);
  deliverDismissals();
  // A server that drops what it was asked to keep (an expiry rule of its
  // own) takes the question away from a user who never saw an answer to it.
  if (again) notify(std::move(*again), {}, true);
}

void FreedesktopSession::withdrawAnswerable(double withinSeconds) {
  const auto ids = posted_.withdrawAnswerable();
  // The application is going: the questions are told here and now, not on
  // a loop turn that may never come.
  for (const auto& response : posted_.takeDismissals()) {
    if (handler_) handler_(response);
  }
  if (ids.empty() || !bus_.isConnected()) return;
  // All the calls go out at once, each with what is left of the one deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(withinSeconds);
  std::vector<QDBusPendingCall> calls;
  for (const uint id : ids) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    message << id;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    calls.push_back(bus_.asyncCall(message, static_cast<int>(std::max<std::int64_t>(1, left.count()))));
  }
  for (auto& call : calls) call.waitForFinished();
}

}  // namespace quorbel::platform
