#pragma once

#include <string>

namespace quorbel {

// What the status item, its menu and the windows may read of the shell at
// any moment on the main loop.
struct ShellState {
  bool capturing = false;        // an engine is held
  bool captureWasManual = false;
  bool paused = false;           // the running capture's pause flag
  bool deviceReleased = false;   // the core asked to release the device
  bool iconSignedOut = false;
  int pendingCount = 0;          // queued recordings waiting for upload
  int refusedCount = 0;          // queued recordings the server refused
};

// What the interface may ask of the shell: the menu items, the hot keys and
// the notification responses call these on the main loop.
class ShellActions {
 public:
  virtual ~ShellActions() = default;

  virtual ShellState shellState() const = 0;

  virtual void startRecording() = 0;
  virtual void stopRecording() = 0;
  virtual void togglePause() = 0;
  virtual void toggleMuteMyTrack() = 0;
  virtual void toggleAuto() = 0;
  // Ends the application through its termination path (a running recording
  // is closed first).
  virtual void quit() = 0;
};

// Everything the shell shows goes through this seam: the tray icon, its
// menu, modal alerts, the sign-in window, hot keys and the recording toast.
// All calls arrive on the main loop. The running application fills it with
// the tray (TrayShellUi); tests may put a recorder in its place.
class ShellUi {
 public:
  virtual ~ShellUi() = default;

  // Given once, before any other call; the actions outlive the interface.
  virtual void attach(ShellActions& actions) = 0;

  // Makes the status item (hidden until told otherwise).
  virtual void createStatusItem() = 0;
  virtual void setStatusItemVisible(bool visible) = 0;
  virtual bool statusItemVisible() const = 0;
  // Switches the icon setting on and shows the item; true when it had been
  // hidden.
  virtual bool restoreMenubarIcon() = 0;

  // The icon: recording (animated) or idle, paused or not.
  virtual void setIcon(bool recording, bool paused) = 0;
  // Redraws the icon with the shell's current counts (queue changes).
  virtual void renderIcon() = 0;
  // Rebuilds the status menu from the shell's state.
  virtual void populate() = 0;
  // The status item's tool tip from the shell's state.
  virtual void refreshTooltip() = 0;

  // An error alert; returns at once, never waiting for the user.
  virtual void alert(const std::string& title, const std::string& text) = 0;
  // The sign-in window.
  virtual void openLogin() = 0;
  virtual void registerHotkeys() = 0;
  // A host was looked for and none shows tray items: texts that would send
  // the user to the icon's menu name the program's window instead.
  virtual bool trayHostMissing() const { return false; }

  // The floating toast: "this call is being recorded", the application
  // question, and dismissing whichever is shown.
  virtual void showRecordingToast(const std::string& appID) = 0;
  virtual void showAppQuestionToast(const std::string& appID, const std::string& label) = 0;
  virtual void dismissToast() = 0;
  virtual bool questionToastShown() const = 0;
};

}  // namespace quorbel
