#include <cstdio>
#include <utility>

#include <unistd.h>

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

#include "platform/hotkeys/portal_session.h"
#include "platform/hotkeys/portal_shortcut.h"

namespace quorbel::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// The portal is started on demand by the bus; a running one answers at once.
constexpr int kProbeMilliseconds = 3000;

// The shortcut's key as the portal's triggers write it (XKB key names).
QString triggerKey(std::uint32_t keyCode) {
  switch (keyCode) {
    case keyCodeR: return QStringLiteral("r");
    case keyCodeP: return QStringLiteral("p");
    case keyCodeM: return QStringLiteral("m");
    case keyCodeI: return QStringLiteral("i");
    default: return {};
  }
}

QString trigger(std::uint32_t keyCode, std::uint32_t modifiers) {
  QString out;
  if (modifiers & hotKeyControl) out += QStringLiteral("CTRL+");
  if (modifiers & hotKeyOption) out += QStringLiteral("ALT+");
  return out + triggerKey(keyCode);
}

bool portalOffersShortcuts(const QDBusConnection& bus) {
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kInterface << QStringLiteral("version");
  // Blocking without running events: nothing of ours may run in between.
  const QDBusMessage reply = bus.call(get, QDBus::Block, kProbeMilliseconds);
  return reply.type() == QDBusMessage::ReplyMessage;
}

// The part of a request's or session's path that the portal derives from
// our name on the bus.
QString senderPart(const QDBusConnection& bus) {
  QString name = bus.baseService();
  if (name.startsWith(u':')) name.remove(0, 1);
  return name.replace(u'.', u'_');
}

}  // namespace

PortalSession::PortalSession(QDBusConnection bus, DescribeHotKey describe)
    : bus_(std::move(bus)), describe_(std::move(describe)) {
  qDBusRegisterMetaType<PortalShortcut>();
  qDBusRegisterMetaType<QList<PortalShortcut>>();
  available_ = portalOffersShortcuts(bus_);
  if (!available_) {
    std::fprintf(stderr, "горячие клавиши: портал рабочего стола не даёт глобальных клавиш\n");
    return;
  }
  bus_.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));
}

PortalSession::~PortalSession() {
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));
  for (const auto& [path, answer] : requests_) {
    bus_.disconnect(kService, path, kRequest, QStringLiteral("Response"), this,
                    SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
  }
  if (!session_.isEmpty()) {
    bus_.call(QDBusMessage::createMethodCall(kService, session_, QStringLiteral("org.freedesktop.portal.Session"),
                                             QStringLiteral("Close")),
              QDBus::NoBlock);
  }
}

int PortalSession::grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) {
  if (!available_) return hotKeyNoPortal;
  if (triggerKey(keyCode).isEmpty() || (modifiers & ~(hotKeyControl | hotKeyOption))) return hotKeyUnknownKey;
  const HotKeyName named = describe_ ? describe_(id) : HotKeyName{};
  pending_.push_back({id, QString::fromStdString(named.name.empty() ? std::to_string(id) : named.name),
                      QString::fromStdString(named.description), trigger(keyCode, modifiers)});
  // The keys registered together are bound together: one question on
  // desktops that ask the user.
  if (!bindScheduled_) {
    bindScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
      bindScheduled_ = false;
      if (session_.isEmpty()) {
        createSession();
      } else {
        bindPending();
      }
    });
  }
  return 0;
}

void PortalSession::request(const QString& method, QList<QVariant> args, QVariantMap options, Answer answer) {
  const QString token = QStringLiteral("quorbel%1_%2").arg(::getpid()).arg(++tokens_);
  options.insert(QStringLiteral("handle_token"), token);
  const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(senderPart(bus_), token);
  // Listening before asking: the answer may come before the call returns.
  bus_.connect(kService, path, kRequest, QStringLiteral("Response"), this,
               SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
  requests_[path] = std::move(answer);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  args.append(options);
  call.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, path, method](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (!w->isError()) return;
    std::fprintf(stderr, "горячие клавиши: портал не принял %s: %s\n", method.toUtf8().constData(),
                 w->error().message().toUtf8().constData());
    if (auto it = requests_.find(path); it != requests_.end()) {
      Answer failed = std::move(it->second);
      requests_.erase(it);
      bus_.disconnect(kService, path, kRequest, QStringLiteral("Response"), this,
                      SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
      failed(2, {});
    }
  });
}

void PortalSession::onResponse(uint response, const QVariantMap& results, const QDBusMessage& message) {
  const auto it = requests_.find(message.path());
  if (it == requests_.end()) return;
  Answer answer = std::move(it->second);
  requests_.erase(it);
  bus_.disconnect(kService, message.path(), kRequest, QStringLiteral("Response"), this,
                  SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
  answer(response, results);
}

void PortalSession::createSession() {
  if (creating_) return;
  creating_ = true;
  const QString token = QStringLiteral("quorbel%1").arg(::getpid());
  request(QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), token}},
          [this](uint response, const QVariantMap& results) {
            creating_ = false;
            const QVariant handle = results.value(QStringLiteral("session_handle"));
            // Written as a string by some portals and as an object path by others.
            session_ = handle.metaType() == QMetaType::fromType<QDBusObjectPath>()
                           ? handle.value<QDBusObjectPath>().path()
                           : handle.toString();
            if (response != 0 || session_.isEmpty()) {
              session_.clear();
              return refuse("сессия", response);
            }
            bindPending();
          });
}

void PortalSession::bindPending() {
  if (pending_.empty()) return;
  std::vector<Shortcut> binding = std::move(pending_);
  pending_.clear();
  QList<PortalShortcut> list;
  for (const Shortcut& shortcut : binding) {
    list.push_back({shortcut.name,
                    {{QStringLiteral("description"), shortcut.description},
                     {QStringLiteral("preferred_trigger"), shortcut.trigger}}});
  }
  request(QStringLiteral("BindShortcuts"),
          {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(list), QString()}, {},
          [this, binding](uint response, const QVariantMap&) {
            if (response != 0) return refuse("привязка", response);
            shortcuts_.insert(shortcuts_.end(), binding.begin(), binding.end());
            std::fprintf(stderr, "горячие клавиши: портал привязал %zu\n", binding.size());
          });
}

void PortalSession::refuse(const std::string& what, uint response) {
  refused_ = true;
  std::fprintf(stderr, "горячие клавиши: портал отказал (%s, ответ %u)\n", what.c_str(), response);
}

void PortalSession::onActivated(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() < 2 || session_.isEmpty()) return;
  if (args.at(0).value<QDBusObjectPath>().path() != session_) return;
  const QString name = args.at(1).toString();
  for (const Shortcut& shortcut : shortcuts_) {
    if (shortcut.name == name) {
      if (pressed_) pressed_(shortcut.id);
      return;
    }
  }
}

std::unique_ptr<HotKeyService> makePortalHotKeys(DescribeHotKey describe) {
  return std::make_unique<PortalSession>(QDBusConnection::sessionBus(), std::move(describe));
}

}  // namespace quorbel::platform
