#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "platform/hotkeys/hot_keys.h"

namespace quorbel::platform {

// The desktop portal's global shortcuts, behind makePortalHotKeys. The
// portal binds keys asynchronously: a grab is taken at once when the portal
// offers shortcuts at all, and every shortcut grabbed in one turn of the
// loop is bound together, in one session. A QObject only because the bus
// delivers its signals to slots.
class PortalSession final : public QObject, public HotKeyService {
  Q_OBJECT

 public:
  PortalSession(QDBusConnection bus, DescribeHotKey describe);
  ~PortalSession() override;

  int grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) override;
  void setPressed(Pressed pressed) override { pressed_ = std::move(pressed); }
  bool live() const override { return available_ && !refused_; }

 private slots:
  void onResponse(uint response, const QVariantMap& results, const QDBusMessage& message);
  void onActivated(const QDBusMessage& message);

 private:
  struct Shortcut {
    std::uint32_t id;
    QString name;
    QString description;
    QString trigger;
  };
  using Answer = std::function<void(uint response, const QVariantMap& results)>;

  // Calls a portal method that answers through a request object; `answer`
  // hears its Response.
  void request(const QString& method, QList<QVariant> args, QVariantMap options, Answer answer);
  void createSession();
  void bindPending();
  void refuse(const std::string& what, uint response);

  QDBusConnection bus_;
  DescribeHotKey describe_;
  Pressed pressed_;
  bool available_ = false;
  bool refused_ = false;
  bool bindScheduled_ = false;
  bool creating_ = false;
  QString session_;
  std::vector<Shortcut> shortcuts_;
  std::vector<Shortcut> pending_;
  std::map<QString, Answer> requests_;  // request object path → its answer
  unsigned tokens_ = 0;
};

}  // namespace quorbel::platform
