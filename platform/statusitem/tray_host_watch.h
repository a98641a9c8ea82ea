#pragma once

#include <functional>
#include <memory>

#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// Who shows tray items on this desktop now: a StatusNotifierWatcher with a
// host registered with it (KDE Plasma, xfce4-panel, GNOME with the
// AppIndicator extension), the owner of the X11 tray selection (embedded
// icons), both or neither. Stock GNOME has neither.
struct TrayHosts {
  bool statusNotifier = false;
  bool embedded = false;

  bool any() const { return statusNotifier || embedded; }
  bool operator==(const TrayHosts&) const = default;
};

// Keeps watching for tray hosts, since one can come (a panel starts, an
// extension is switched on) or go while the application runs. Main thread
// only; the change callback runs on the main loop.
class TrayHostWatch {
 public:
  virtual ~TrayHostWatch() = default;

  // What was last found; none before the first answer.
  virtual TrayHosts hosts() const = 0;
  // Whether the first answer is in: until then "none" means "not yet known".
  virtual bool settled() const = 0;
  // Runs once the first answer is in and whenever the hosts change.
  virtual void setChanged(std::function<void()> changed) = 0;
};

// The session bus's watcher and, on an X11 display, the tray selection of
// the screen Qt shows its windows on. A watcher slow to answer is waited
// for on `main`'s clock and asked again, never taken for no host.
std::unique_ptr<TrayHostWatch> makeDesktopTrayHostWatch(MainLoop& main);

// Hosts a test sets; settled from the start.
class SimTrayHostWatch final : public TrayHostWatch {
 public:
  explicit SimTrayHostWatch(TrayHosts hosts = {}) : hosts_(hosts) {}

  TrayHosts hosts() const override { return hosts_; }
  bool settled() const override { return true; }
  void setChanged(std::function<void()> changed) override { changed_ = std::move(changed); }

  void set(TrayHosts hosts) {
    if (hosts == hosts_) return;
    hosts_ = hosts;
    if (changed_) changed_();
  }

 private:
  TrayHosts hosts_;
  std::function<void()> changed_;
};

}  // namespace quorbel::platform
