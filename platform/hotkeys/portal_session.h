#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "platform/hotkeys/hot_keys.h"

class QDBusServiceWatcher;

namespace quorbel::platform {

// The desktop portal's global shortcuts, behind makePortalHotKeys. Nothing
// here waits for the portal: a key is accepted at once, every key grabbed in
// one turn of the loop goes to the desktop together, and a key counts as
// bound only once the desktop reports it back with its trigger. One session
// binds once; a new session (the portal restarted, or the session closed)
// binds again. A QObject only because the bus delivers its signals to slots.
class PortalSession final : public QObject, public HotKeyService {
  Q_OBJECT

 public:
  PortalSession(QDBusConnection bus, DescribeHotKey describe);
  ~PortalSession() override;

  int grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) override;
  void setPressed(Pressed pressed) override { pressed_ = std::move(pressed); }
  bool live() const override;
  std::optional<std::string> trigger(std::uint32_t id) const override;
  void setChanged(std::function<void()> changed) override { changed_ = std::move(changed); }

 private slots:
  void onResponse(uint response, const QVariantMap& results, const QDBusMessage& message);
  void onActivated(const QDBusMessage& message);
  void onShortcutsChanged(const QDBusMessage& message);
  void onSessionClosed(const QDBusMessage& message);
  void onOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);

 private:
  struct Shortcut {
    std::uint32_t id;
    QString name;
    QString description;
    QString trigger;  // the one we prefer
  };
  using Answer = std::function<void(uint response, const QVariantMap& results)>;

  // Calls a portal method that answers through a request object; `answer`
  // hears its Response, however late, or a failed call as response 2.
  void request(const QString& method, QList<QVariant> args, QVariantMap options, Answer answer);
  void scheduleBind();
  void createSession();
  void bind();
  // Forgets the session and whatever it bound; the next bind opens another.
  void dropSession();
  // What the desktop reports bound: a(sa{sv}) with each trigger_description.
  void believe(const QVariant& reported);
  void setBound(std::map<QString, QString> bound);
  QVariant shortcutList() const;

  QDBusConnection bus_;
  DescribeHotKey describe_;
  Pressed pressed_;
  std::function<void()> changed_;
  QDBusServiceWatcher* watcher_ = nullptr;
  bool bindScheduled_ = false;
  bool creating_ = false;
  bool binding_ = false;
  bool bindAgain_ = false;
  QString session_;
  std::vector<Shortcut> shortcuts_;    // every key grabbed, in order
  std::size_t boundUpTo_ = 0;          // how many of them this session was asked to bind
  std::map<QString, QString> bound_;   // name → trigger, as the desktop reports them
  std::map<QString, Answer> requests_;  // request object path → its answer
  unsigned tokens_ = 0;
};

}  // namespace quorbel::platform
