#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include "desktop/services/loc.h"
#include "platform/runloop/manual_loop.h"
#include "tests/desktop/shell/qt_app.h"

namespace quorbel::test {

// Runs this thread's events (and a manual loop's due work) until `done`, or
// until `limit` has passed in real time.
inline bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                 platform::ManualLoop* loop = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (loop != nullptr) loop->runPending();
    if (done()) return true;
  }
  return done();
}

// A text in the interface language.
inline std::string t(const std::string& key) { return Loc::string(key); }

// Tests on the private session bus their program runs under.
class OnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
  }
};

}  // namespace quorbel::test
