#include <cstdio>
#include <utility>

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QTimer>

#include "platform/hotkeys/portal_session.h"
#include "platform/hotkeys/portal_shortcut.h"

namespace quorbel::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// KDE names the shortcuts' component after the session's token: a token of
// its own per start would leave the user's keys with the first start's
// component, reaching nobody.
const QString kSessionToken = QStringLiteral("quorbel");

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

QString preferredTrigger(std::uint32_t keyCode, std::uint32_t modifiers) {
  QString out;
  if (modifiers & hotKeyControl) out += QStringLiteral("CTRL+");
  if (modifiers & hotKeyOption) out += QStringLiteral("ALT+");
  return out + triggerKey(keyCode);
}

// The part of a request's or session's path that the portal derives from
// our name on the bus.
QString senderPart(const QDBusConnection& bus) {
  QString name = bus.baseService();
  if (name.startsWith(u':')) name.remove(0, 1);
  return name.replace(u'.', u'_');
}

QString objectPath(const QVariant& value) {
  // Written as a string by some portals and as an object path by others.
  return value.metaType() == QMetaType::fromType<QDBusObjectPath>() ? value.value<QDBusObjectPath>().path()
                                                                    : value.toString();
}

}  // namespace

PortalSession::PortalSession(QDBusConnection bus, DescribeHotKey describe)
    : bus_(std::move(bus)), describe_(std::move(describe)) {
  qDBusRegisterMetaType<PortalShortcut>();
  qDBusRegisterMetaType<QList<PortalShortcut>>();
  if (!bus_.isConnected()) {
    std::fprintf(stderr, "горячие клавиши: нет сессионной шины, портал недоступен\n");
    return;
  }
  bus_.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ShortcutsChanged"), this,
               SLOT(onShortcutsChanged(QDBusMessage)));
  // A portal that restarts has forgotten our session and its keys.
  watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &PortalSession::onOwnerChanged);
}

PortalSession::~PortalSession() {
  if (!bus_.isConnected()) return;
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ShortcutsChanged"), this,
                  SLOT(onShortcutsChanged(QDBusMessage)));
  const QString session = session_;
  dropSession();
  if (!session.isEmpty()) {
    bus_.asyncCall(QDBusMessage::createMethodCall(kService, session, kSession, QStringLiteral("Close")));
  }
}

bool PortalSession::live() const { return !bound_.empty(); }

std::optional<std::string> PortalSession::trigger(std::uint32_t id) const {
  for (const Shortcut& shortcut : shortcuts_) {
    if (shortcut.id != id) continue;
    const auto it = bound_.find(shortcut.name);
    if (it == bound_.end()) return std::nullopt;
    return it->second.toStdString();
  }
  return std::nullopt;
}

int PortalSession::grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) {
  if (triggerKey(keyCode).isEmpty() || (modifiers & ~(hotKeyControl | hotKeyOption))) return hotKeyUnknownKey;
  // A key asked for again (a new tray takes the keys over) is already with
  // the desktop: binding again would ask the user again.
  for (const Shortcut& shortcut : shortcuts_) {
    if (shortcut.id == id) return 0;
  }
  const HotKeyName named = describe_ ? describe_(id) : HotKeyName{};
  shortcuts_.push_back({id, QString::fromStdString(named.name.empty() ? std::to_string(id) : named.name),
                        QString::fromStdString(named.description), preferredTrigger(keyCode, modifiers)});
  scheduleBind();
  return 0;
}

void PortalSession::scheduleBind() {
  if (bindScheduled_ || !bus_.isConnected()) return;
  // The keys registered together are bound together: one question on
  // desktops that ask the user.
  bindScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    bindScheduled_ = false;
    if (session_.isEmpty()) {
      createSession();
    } else if (boundUpTo_ < shortcuts_.size()) {
      bind();
    }
  });
}

void PortalSession::request(const QString& method, QList<QVariant> args, QVariantMap options, Answer answer) {
  const QString token = QStringLiteral("quorbel_%1").arg(++tokens_);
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

QVariant PortalSession::shortcutList() const {
  QList<PortalShortcut> list;
  for (const Shortcut& shortcut : shortcuts_) {
    list.push_back({shortcut.name,
                    {{QStringLiteral("description"), shortcut.description},
                     {QStringLiteral("preferred_trigger"), shortcut.trigger}}});
  }
  return QVariant::fromValue(list);
}

void PortalSession::createSession() {
  if (creating_ || !session_.isEmpty()) return;
  creating_ = true;
  // Some desktops (KDE Plasma 5.27) take the shortcuts only here and ignore
  // those of BindShortcuts; the others drop the option unread.
  boundUpTo_ = shortcuts_.size();
  request(QStringLiteral("CreateSession"), {},
          {{QStringLiteral("session_handle_token"), kSessionToken}, {QStringLiteral("shortcuts"), shortcutList()}},
          [this](uint response, const QVariantMap& results) {
            creating_ = false;
            const QString handle = objectPath(results.value(QStringLiteral("session_handle")));
            if (response != 0 || handle.isEmpty()) {
              std::fprintf(stderr, "горячие клавиши: портал не открыл сессию (ответ %u)\n", response);
              return setBound({});
            }
            session_ = handle;
            bus_.connect(kService, session_, kSession, QStringLiteral("Closed"), this,
                         SLOT(onSessionClosed(QDBusMessage)));
            if (results.contains(QStringLiteral("shortcuts"))) believe(results.value(QStringLiteral("shortcuts")));
            bind();
          });
}

void PortalSession::bind() {
  if (session_.isEmpty()) return;
  if (binding_) {
    bindAgain_ = true;
    return;
  }
  binding_ = true;
  boundUpTo_ = shortcuts_.size();
  request(QStringLiteral("BindShortcuts"), {QVariant::fromValue(QDBusObjectPath(session_)), shortcutList(), QString()},
          {}, [this](uint response, const QVariantMap& results) {
            binding_ = false;
            if (response != 0) {
              std::fprintf(stderr, "горячие клавиши: портал отказал в привязке (ответ %u)\n", response);
              setBound({});
            } else {
              // Only what the desktop reports is bound: an empty list binds
              // nothing, whatever the response code says.
              believe(results.value(QStringLiteral("shortcuts")));
            }
            std::fprintf(stderr, "горячие клавиши: портал привязал %zu\n", bound_.size());
            if (std::exchange(bindAgain_, false)) bind();
          });
}

void PortalSession::believe(const QVariant& reported) {
  QList<PortalShortcut> list;
  if (reported.canConvert<QDBusArgument>()) {
    reported.value<QDBusArgument>() >> list;
  } else if (reported.canConvert<QList<PortalShortcut>>()) {
    list = reported.value<QList<PortalShortcut>>();
  }
  std::map<QString, QString> bound;
  for (const PortalShortcut& shortcut : list) {
    // A shortcut the desktop lists without a key is ours in name only.
    const QString trigger = shortcut.options.value(QStringLiteral("trigger_description")).toString();
    if (trigger.isEmpty()) continue;
    for (const Shortcut& ours : shortcuts_) {
      if (ours.name == shortcut.name) bound[shortcut.name] = trigger;
    }
  }
  setBound(std::move(bound));
}

void PortalSession::setBound(std::map<QString, QString> bound) {
  bound_ = std::move(bound);
  // Told on every answer, changed or not: an answer also ends the wait.
  if (changed_) changed_();
}

void PortalSession::dropSession() {
  for (const auto& [path, answer] : requests_) {
    bus_.disconnect(kService, path, kRequest, QStringLiteral("Response"), this,
                    SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
  }
  requests_.clear();
  if (!session_.isEmpty()) {
    bus_.disconnect(kService, session_, kSession, QStringLiteral("Closed"), this,
                    SLOT(onSessionClosed(QDBusMessage)));
  }
  session_.clear();
  creating_ = binding_ = bindAgain_ = false;
  boundUpTo_ = 0;
}

void PortalSession::onOwnerChanged(const QString&, const QString& oldOwner, const QString& newOwner) {
  if (!oldOwner.isEmpty()) {
    std::fprintf(stderr, "горячие клавиши: портал перезапущен, клавиши привяжем заново\n");
    dropSession();
    if (!bound_.empty()) setBound({});
  }
  if (!newOwner.isEmpty() && !shortcuts_.empty()) scheduleBind();
}

void PortalSession::onSessionClosed(const QDBusMessage& message) {
  if (session_.isEmpty() || message.path() != session_) return;
  std::fprintf(stderr, "горячие клавиши: портал закрыл сессию, открываем новую\n");
  dropSession();
  setBound({});
  scheduleBind();
}

void PortalSession::onShortcutsChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() < 2 || session_.isEmpty()) return;
  if (objectPath(args.at(0)) != session_) return;
  believe(args.at(1));
}

void PortalSession::onActivated(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() < 2 || session_.isEmpty()) return;
  if (objectPath(args.at(0)) != session_) return;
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
