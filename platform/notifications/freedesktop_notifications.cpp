#include "platform/notifications/freedesktop_notifications.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QUrl>
#include <QVariantMap>

#include "platform/notifications/freedesktop_session.h"
#include "platform/workspace/install_layout.h"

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
  // Asked of the server that gave the id, by its own name: a call to the
  // well-known name would have the bus start a server where none runs (at
  // logout, one that never showed anything of ours).
  const std::string& owner = posted_.owner();
  if (owner.empty() || !bus_.isConnected()) return;
  QDBusMessage message =
      QDBusMessage::createMethodCall(q(owner), kPath, kInterface, QStringLiteral("CloseNotification"));
  message.setAutoStartService(false);
  message << id;
  if (withdrawDeadline_) {
    closing_.push_back(bus_.asyncCall(message, millisecondsLeft()));
  } else {
    bus_.asyncCall(message);
  }
}

int FreedesktopSession::millisecondsLeft() const {
  if (!withdrawDeadline_) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*withdrawDeadline_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(1, left.count()));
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
  // Kept here until the server answers: a quit meanwhile answers it first.
  const std::uint64_t asking = nextAuthorization_++;
  authorizing_.emplace(asking, std::move(done));
  probe([this, asking](bool up) {
    const auto it = authorizing_.find(asking);
    if (it == authorizing_.end()) return;
    AuthorizationDone answer = std::move(it->second);
    authorizing_.erase(it);
    finish([answer, up] {
      if (answer) answer(up, std::nullopt);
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
  PostedNotifications::Entry entry = entryFor(request, false);
  if (quitting_ && !entry.actionKeys.empty()) {
    // Nobody would hear its answer.
    finish([done] {
      if (done) done(std::string("the application is quitting"));
    });
    return;
  }
  const std::uint64_t ticket = posted_.sending(std::move(entry));
  // The capabilities decide how the body is written, and say whether a
  // server is there at all.
  probe([this, ticket, request = std::move(request), done = std::move(done)](bool up) mutable {
    if (posted_.withdrawn(ticket)) {
      // Withdrawn before it was asked: its going away is already told.
      posted_.unsent(ticket);
      finish([done] {
        if (done) done(std::nullopt);
      });
      return;
    }
    if (!up) {
      posted_.unsent(ticket);
      finish([done] {
        if (done) done(std::string("no notification server on the session bus"));
      });
      return;
    }
    notify(std::move(request), ticket, std::move(done), false);
  });
}

PostedNotifications::Entry FreedesktopSession::entryFor(const NotificationRequest& request, bool again) const {
  PostedNotifications::Entry entry{request.identifier, request.content.userInfo, {}};
  if (auto it = categories_.find(request.content.categoryIdentifier);
      !request.content.categoryIdentifier.empty() && it != categories_.end()) {
    for (const auto& action : it->second.actions) entry.actionKeys.insert(action.identifier);
    entry.reportsDismissal = (it->second.options & NotificationCategory::customDismissAction) != 0;
  }
  if (entry.reportsDismissal && !again) entry.again = request.content;
  return entry;
}

void FreedesktopSession::notify(NotificationRequest request, std::uint64_t ticket, AddDone done, bool again) {
  QStringList actions;
  bool question = false;
  if (auto it = categories_.find(request.content.categoryIdentifier);
      !request.content.categoryIdentifier.empty() && it != categories_.end()) {
    for (const auto& action : it->second.actions) actions << q(action.identifier) << q(action.title);
    question = (it->second.options & NotificationCategory::customDismissAction) != 0;
  }
  QString body = q(request.content.body);
  if (capabilities_.contains(QStringLiteral("body-markup"))) body = escapeMarkup(body);

  QVariantMap hints;
  // Ties the notice to the application's menu entry: the name and icon the
  // desktop shows beside it, and the user's per-application settings.
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kApplicationId));
  std::error_code missing;
  if (!appIconFile_.empty() && std::filesystem::is_regular_file(appIconFile_, missing)) {
    hints.insert(QStringLiteral("image-path"),
                 QUrl::fromLocalFile(QString::fromStdString(appIconFile_.string())).toString());
  }
  // A question waits for its answer: no expiry, and kept after an action
  // on servers that would drop it (this object closes it once answered).
  int expireTimeout = -1;
  if (question) {
    expireTimeout = 0;
    hints.insert(QStringLiteral("resident"), true);
  }

  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  message << q(appName_) << uint{0} << q(appIcon_) << q(request.content.title) << body << actions
          << hints << expireTimeout;
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  // Whichever comes first, the loop or a quit waiting for the id, takes
  // the answer in; the other finds nothing left to do.
  notifying_.insert_or_assign(
      ticket, Notifying{call, [this, call, ticket, request = std::move(request), done = std::move(done), again] {
                          notified(call, ticket, request, done, again);
                        }});
  connect(call, &QDBusPendingCallWatcher::finished, this, [this, ticket] { answered(ticket); });
}

void FreedesktopSession::answered(std::uint64_t ticket) {
  const auto it = notifying_.find(ticket);
  if (it == notifying_.end()) return;
  const auto take = std::move(it->second.take);
  notifying_.erase(it);
  take();
}

void FreedesktopSession::notified(QDBusPendingCallWatcher* call, std::uint64_t ticket,
                                  const NotificationRequest& request, const AddDone& done, bool again) {
  call->deleteLater();
  QDBusPendingReply<uint> reply = *call;
  if (!reply.isValid()) {
    const bool withdrawn = posted_.withdrawn(ticket);
    posted_.unsent(ticket);
    // Withdrawn meanwhile: its going away is already told.
    if (withdrawn) {
      finish([done] {
        if (done) done(std::nullopt);
      });
      return;
    }
    // A question that could not be put back went away unanswered.
    if (again) {
      finish([this, response = NotificationResponse{std::string(dismissActionIdentifier), request.identifier,
                                                    request.content.userInfo}] {
        if (handler_) handler_(response);
      });
    }
    const std::string error = reply.error().message().toStdString();
    finish([done, error] {
      if (done) done(error.empty() ? std::string("the notification server failed") : error);
    });
    return;
  }
  const uint id = reply.value();
  // Withdrawn while its id was on the way: off the screen now.
  if (!posted_.arrived(reply.reply().service().toStdString(), id, ticket)) closeNotification(id);
  deliverDismissals();
  finish([done] {
    if (done) done(std::nullopt);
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
  if (again) {
    const std::uint64_t ticket = posted_.sending(entryFor(*again, true));
    notify(std::move(*again), ticket, {}, true);
  }
}

void FreedesktopSession::withdrawAnswerable(double withinSeconds) {
  quitting_ = true;
  const auto ids = posted_.withdrawAnswerable();
  // The application is going: the questions are told here and now, not on
  // a loop turn that may never come; so is whoever still waits to be allowed
  // to ask one.
  for (const auto& response : posted_.takeDismissals()) {
    if (handler_) handler_(response);
  }
  for (auto& [asking, done] : std::exchange(authorizing_, {})) {
    if (done) done(false, std::string("the application is quitting"));
  }
  if (!bus_.isConnected()) return;
  // All the calls go out at once, each with what is left of the one deadline.
  withdrawDeadline_ = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(withinSeconds));
  for (const uint id : ids) closeNotification(id);
  // A question whose id is still on the way would outlive the program:
  // its id is waited for too, and it is closed as it comes. The bus reads
  // answers on a thread of its own, so this thread only looks.
  for (;;) {
    std::vector<std::uint64_t> awaited;
    std::vector<std::uint64_t> come;
    for (const auto& [ticket, notifying] : notifying_) {
      if (!posted_.withdrawn(ticket)) continue;
      awaited.push_back(ticket);
      if (notifying.call->isFinished()) come.push_back(ticket);
    }
    if (awaited.empty() || std::chrono::steady_clock::now() >= *withdrawDeadline_) break;
    for (const std::uint64_t ticket : come) answered(ticket);
    if (come.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& call : closing_) call.waitForFinished();
  closing_.clear();
  withdrawDeadline_.reset();
}

}  // namespace quorbel::platform
