#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorbel::platform {

// What a start finds of the session's displays, read before Qt starts.
struct DisplaySession {
  // QT_QPA_PLATFORM as the user set it: one platform or a list tried in
  // order ("wayland;xcb"), each name perhaps with options after a colon.
  std::optional<std::string> requested;
  bool x11 = false;            // $DISPLAY
  bool wayland = false;        // $WAYLAND_DISPLAY
  bool waylandPlugin = false;  // Qt's Wayland platform plugin is installed
  // The keys of the platform plugins Qt would find, lower-cased; read only
  // where a request or a Wayland display makes them matter.
  std::set<std::string> plugins;

  static DisplaySession fromEnvironment();
};

// The Qt platform the windows use. X11 wherever an X display is, Xwayland
// on a Wayland session included: the embedded tray, the global key grabs
// and the placing of the toasts beside the tray all need X11 windows, and
// the choice does not hang on whether qt6-wayland happens to be installed.
// Wayland itself only where no X display is; offscreen where there is no
// display at all. None: the windows cannot be shown anywhere (a Wayland
// display without Xwayland, and no Wayland plugin), and the start must end
// with a message instead of Qt's abort.
//
// The user's own request stands wherever Qt can carry it out: the entries
// of the list whose plugin is installed and whose display is there are
// handed on, in the user's order. Qt aborts on a request it cannot carry
// out, so a request of which nothing is left is set aside for our own
// choice.
struct DisplayChoice {
  std::optional<std::string> platform;  // empty: Qt's own default
  bool usable = true;
  // The user's request, when it was set aside.
  std::optional<std::string> setAside;
};
DisplayChoice chooseDisplay(const DisplaySession& session);

// The name a desktop matches the windows to their menu entry by: Qt makes
// a Wayland window's application id of the entry's id less a ".desktop"
// at its end, and an X11 window's class is given the same name, so that one
// StartupWMClass in the entry ties both kinds of window to it.
std::string windowClassOf(const std::string& entryId);

// QApplication's arguments: the program's own with "-platform <name>" after
// the program's name when a platform was chosen, and for X11 windows
// "-name <windowClass>". Keeps the strings alive for the application's
// life, as Qt requires.
class QtArguments {
 public:
  QtArguments(int argc, char** argv, const DisplayChoice& choice, const std::string& windowClass = {});
  QtArguments(const QtArguments&) = delete;
  QtArguments& operator=(const QtArguments&) = delete;

  int& argc() { return count_; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> owned_;
  std::vector<char*> pointers_;
  int count_ = 0;
};

}  // namespace quorbel::platform
