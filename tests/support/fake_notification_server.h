#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QString>

namespace quorbel::test {

// A desktop notification server (org.freedesktop.Notifications) on the
// session bus, in this process but on its own connection, so that it has a
// bus name of its own as a real server would. It records every Notify,
// answers with ids from 1, can fail or vanish, and sends the server's
// signals when a test says so. Needs a QCoreApplication and a session bus
// (the tests run under dbus-run-session).
class FakeNotificationServer {
 public:
  struct NotifyCall {
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    int hintCount = 0;
    // The hints whose values are text.
    std::map<std::string, std::string> textHints;
    int expireTimeout = 0;
  };

  FakeNotificationServer();
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Joins the bus and takes the name; false when either fails.
  bool start();
  // Gives the name up and leaves the bus.
  void stop();
  // The server's unique bus name (":1.N"); empty when stopped.
  QString uniqueName() const;

  // Script; safe to change at any time.
  void setCapabilities(std::vector<std::string> capabilities);
  // Notify answers with this D-Bus error name instead of an id.
  void failNotifyWith(std::string errorName);
  // The next Notify gets no answer: the server leaves the bus instead.
  void vanishOnNotify();
  // Notify calls are taken (and counted) but their answers wait until
  // released: a server slow to answer. Safe from any thread.
  void holdNotifyAnswers();
  // Sends the answers held so far and stops holding.
  void releaseNotifyAnswers();

  std::vector<NotifyCall> calls() const;
  std::uint32_t lastId() const;
  // The ids CloseNotification was called for, in order.
  std::vector<std::uint32_t> closeCalls() const;

  // The server's own signals.
  void invokeAction(std::uint32_t id, const std::string& actionKey);
  void close(std::uint32_t id, std::uint32_t reason = 2);

  // Another program on the same bus sends ActionInvoked: broadcast, or
  // straight to `destination` when that is not empty. Returns once the bus
  // has the message.
  static void sendAsStranger(std::uint32_t id, const std::string& actionKey,
                             const QString& destination = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
  QString connectionName_;
  std::unique_ptr<class FakeNotificationObject> object_;
};

}  // namespace quorbel::test
