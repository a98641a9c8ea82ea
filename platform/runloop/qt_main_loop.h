#pragma once

#include <memory>

#include "platform/runloop/scheduler.h"

class QObject;

namespace quorbel::platform {

// The application's main thread as a MainLoop: tasks run from the Qt event
// loop of the thread that made it. Posting, scheduling and cancelling are
// safe from any thread; timers are created on the loop's own thread.
//
// Cancelling a handle stops the task at its next due time at the latest; a
// cancelled repeating timer is dropped by the loop, so an idle application
// keeps no dead timers awake.
class QtMainLoop final : public MainLoop {
 public:
  // Must be made on the thread that runs the Qt event loop, after the
  // application object exists.
  QtMainLoop();
  ~QtMainLoop() override;

  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  void post(Task task) override;
  TimerHandle after(double seconds, Task task) override;
  TimerHandle repeating(double interval, Task task) override;

  // Whether the calling thread is the loop's own.
  bool isCurrent() const;

  // Before the application object exists: without a display to talk to
  // (neither DISPLAY nor WAYLAND_DISPLAY) Qt is told to draw offscreen, so a
  // headless run still has its icon, menus and windows in memory.
  static void chooseHeadlessPlatform();

 private:
  TimerHandle schedule(double seconds, bool repeats, Task task);

  std::unique_ptr<QObject> context_;
};

}  // namespace quorbel::platform
