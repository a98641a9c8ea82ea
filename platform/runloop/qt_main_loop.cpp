#include "platform/runloop/qt_main_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace quorbel::platform {

namespace {

bool hasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

int milliseconds(double seconds) {
  if (!(seconds > 0)) return 0;  // also NaN
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= 2'000'000'000.0 ? 2'000'000'000 : static_cast<int>(ms);
}

}  // namespace

QtMainLoop::QtMainLoop() : context_(std::make_unique<QObject>()) {}

QtMainLoop::~QtMainLoop() = default;

bool QtMainLoop::isCurrent() const { return QThread::currentThread() == context_->thread(); }

void QtMainLoop::post(Task task) {
  QMetaObject::invokeMethod(
      context_.get(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

TimerHandle QtMainLoop::after(double seconds, Task task) {
  return schedule(seconds, false, std::move(task));
}

TimerHandle QtMainLoop::repeating(double interval, Task task) {
  // A zero interval would spin the loop.
  return schedule(std::max(interval, 0.001), true, std::move(task));
}

TimerHandle QtMainLoop::schedule(double seconds, bool repeats, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  QObject* context = context_.get();
  const int ms = milliseconds(seconds);
  auto arm = [context, ms, repeats, cancelled, task = std::move(task)]() mutable {
    if (cancelled->load()) return;
    auto* timer = new QTimer(context);
    timer->setSingleShot(!repeats);
    // Short intervals (the poll, the drain) keep their spacing; long ones
    // may be coalesced with other wake-ups.
    timer->setTimerType(ms < 2000 ? Qt::PreciseTimer : Qt::CoarseTimer);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, repeats, cancelled, task = std::move(task)] {
                       if (cancelled->load()) {
                         timer->stop();
                         timer->deleteLater();
                         return;
                       }
                       if (!repeats) timer->deleteLater();
                       task();
                     });
    timer->start(ms);
  };
  if (QThread::currentThread() == context->thread()) {
    arm();
  } else {
    QMetaObject::invokeMethod(context, std::move(arm), Qt::QueuedConnection);
  }
  return TimerHandle(cancelled);
}

void QtMainLoop::chooseHeadlessPlatform() {
  if (hasEnv("QT_QPA_PLATFORM")) return;
  if (hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY")) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace quorbel::platform
