#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "desktop/shell/status_menu.h"
#include "desktop/shell/wave_icon.h"
#include "platform/hotkeys/hot_keys.h"
#include "platform/runloop/scheduler.h"
#include "platform/statusitem/status_item.h"

namespace quorbel {

// What the tray needs of the shell beyond what the menu reads and does.
struct TrayShell {
  std::function<bool()> capturing;
  std::function<void()> toggleMuteMyTrack;
  std::function<bool()> showMenubarIcon;
  std::function<void(bool)> setShowMenubarIcon;
  // Drops refusals whose file has left the queue, before the menu shows them.
  std::function<void()> sweepRefusals;
};

// The application's face in the tray: the status item with its wave icon,
// tool tip and menu, and the global hot keys. Main thread only.
class Tray {
 public:
  Tray(platform::StatusItem& item, platform::MainLoop& loop, std::function<double()> clock,
       MenuSources sources, MenuActions actions, TrayShell shell);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Icon, tool tip and visibility brought up to date.
  void setIcon(bool recording, bool paused);
  // Shows or hides the item; a hidden one does not animate.
  void setVisible(bool visible);
  // true starts the animation, false stops it, none only redraws.
  void renderIcon(std::optional<bool> running);
  void populate();
  void refreshTooltip();
  // The queue's counts as the shell last read them (after a queue change).
  void setCounts(int pending, int refused) {
    pendingCount_ = pending;
    refusedCount_ = refused;
  }
  // Just before the menu opens.
  void menuNeedsUpdate();
  // Shows the item again and switches the setting back on; true when it had
  // been hidden.
  bool restoreMenubarIcon();
  void revealMenubarIcon();
  // The four global keys: record or stop, pause, mute my track, show icon.
  // The service must outlive the tray.
  void registerHotkeys(platform::HotKeyService& service);
  // Whether a press of those keys can reach the program on this desktop;
  // true until they are registered, when nothing says otherwise.
  bool hotKeysFire() const { return !hotkeys_ || hotkeys_->firing(); }
  // The keys the desktop holds for us; none before they are registered.
  std::optional<platform::HotKeyTriggers> hotKeyTriggers() const {
    if (!hotkeys_) return std::nullopt;
    return hotkeys_->triggers();
  }
  // How the desktop lists each key where it shows them.
  static platform::HotKeyName describeHotKey(std::uint32_t id);
  // Stops the recording that runs, else starts one: the first hot key, and
  // the desktop entry's action.
  void toggleRecording();

  int pendingCount() const { return pendingCount_; }
  int refusedCount() const { return refusedCount_; }
  bool iconSignedOut() const { return iconSignedOut_; }
  const WaveIcon* shownIcon() const { return waveIcon_.get(); }

 private:
  void readCounts();
  WaveIcon& waveIcon();

  platform::StatusItem& item_;
  platform::MainLoop& loop_;
  std::function<double()> clock_;
  MenuSources sources_;
  MenuActions actions_;
  TrayShell shell_;
  std::unique_ptr<WaveIcon> waveIcon_;
  std::unique_ptr<platform::HotKeyManager> hotkeys_;
  bool iconSignedOut_ = false;
  // A recording that is not paused: the wave moves whenever the icon shows.
  bool waving_ = false;
  int pendingCount_ = 0;
  int refusedCount_ = 0;
};

}  // namespace quorbel
