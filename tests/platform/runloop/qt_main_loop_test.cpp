#include "platform/runloop/qt_main_loop.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace quorbel::platform {
namespace {

class QtMainLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "qt_main_loop_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }

  // Runs the Qt loop until `done` holds, at most `limitMs` of real time.
  static bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > limitMs) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }
};

TEST_F(QtMainLoopTest, PostsFromAnyThreadRunOnTheLoopThreadInOrder) {
  QtMainLoop loop;
  std::vector<int> order;
  std::atomic<bool> wrongThread{false};
  QThread* main = QThread::currentThread();
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) {
      loop.post([&, i] {
        if (QThread::currentThread() != main) wrongThread = true;
        order.push_back(i);
      });
    }
  });
  worker.join();
  ASSERT_TRUE(spinUntil([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(wrongThread);
  EXPECT_TRUE(loop.isCurrent());
}

TEST_F(QtMainLoopTest, TimersFireByDueTimeAndCancelledOnesNever) {
  QtMainLoop loop;
  std::vector<std::string> fired;
  // Far enough apart that a descheduled test thread between the two calls
  // cannot bring the later one's due time before the earlier one's.
  loop.after(0.25, [&] { fired.push_back("late"); });
  loop.after(0.001, [&] { fired.push_back("early"); });
  auto dropped = loop.after(0.01, [&] { fired.push_back("cancelled"); });
  dropped.cancel();
  ASSERT_TRUE(spinUntil([&] { return fired.size() == 2; }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST_F(QtMainLoopTest, RepeatingStopsWhenCancelledFromAnotherThread) {
  QtMainLoop loop;
  std::atomic<int> ticks{0};
  TimerHandle handle = loop.repeating(0.002, [&] { ++ticks; });
  ASSERT_TRUE(spinUntil([&] { return ticks.load() >= 3; }));
  std::thread([&] { handle.cancel(); }).join();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const int atCancel = ticks.load();
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 30) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // At most the tick already due when the flag was set.
  EXPECT_LE(ticks.load(), atCancel + 1);
}

TEST_F(QtMainLoopTest, TimersScheduledFromAWorkerAreArmedOnTheLoop) {
  QtMainLoop loop;
  std::atomic<bool> ran{false};
  QThread* main = QThread::currentThread();
  std::atomic<bool> onMain{false};
  std::thread([&] {
    loop.after(0.001, [&] {
      onMain = QThread::currentThread() == main;
      ran = true;
    });
  }).join();
  ASSERT_TRUE(spinUntil([&] { return ran.load(); }));
  EXPECT_TRUE(onMain);
}

TEST(QtHeadless, OffscreenOnlyWithoutADisplay) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* preset;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "offscreen"},
      {":0", nullptr, nullptr, nullptr},
      {nullptr, "wayland-0", nullptr, nullptr},
      {"", "", nullptr, "offscreen"},
      {nullptr, nullptr, "xcb", "xcb"},
  };
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* value) {
      if (value) setenv(name, value, 1); else unsetenv(name);
    };
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    set("QT_QPA_PLATFORM", c.preset);
    QtMainLoop::chooseHeadlessPlatform();
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (c.expected == nullptr) {
      EXPECT_EQ(platform, nullptr) << (c.display ? c.display : "-");
    } else {
      ASSERT_NE(platform, nullptr);
      EXPECT_STREQ(platform, c.expected);
    }
  }
  unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
}  // namespace quorbel::platform
