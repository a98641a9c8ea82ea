#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include "platform/workspace/activation_policy.h"

class QWidget;

namespace quorbel {

// "Quorbel · " and the text of the menu item that opens the window, without
// its ellipsis.
std::string windowTitle(const std::string& menuKey);

// The top-left corner that centres a frame in the visible part of a screen,
// rounded to whole points (halves away from zero).
QPoint centeredOrigin(const QRect& visible, const QSize& frame);
// Centres a window on its screen (else the primary one); without any screen
// it stays where it is.
void centerOnScreen(QWidget& window);

// The two windows of the tray application. The sign-in window is built once
// and kept; the settings window is dropped when it closes and built anew
// next time. While either is shown the application is a regular one; after
// the last one closes it goes back to the tray.
class TrayWindows final : public QObject {
 public:
  struct Hosts {
    std::function<std::unique_ptr<QWidget>()> loginView;
    std::function<std::unique_ptr<QWidget>()> settingsView;
    // Runs on every close of the sign-in window.
    std::function<void()> abandonApplePending;
    // Runs once for each window built (the edit menu's keys go in here).
    std::function<void(QWidget& window)> prepare;
  };

  TrayWindows(platform::ActivationPolicyState& policy, Hosts hosts);
  ~TrayWindows() override;

  void openLogin();
  void openSettings();
  void closeLogin();

  QWidget* loginWindow() const { return login_; }
  QWidget* settingsWindow() const { return settings_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildWindow(std::unique_ptr<QWidget> view, const std::string& menuKey);
  void show(QWidget& window);
  void windowClosed(QWidget* window);

  platform::ActivationPolicyState& policy_;
  Hosts hosts_;
  QWidget* login_ = nullptr;
  QWidget* settings_ = nullptr;
};

}  // namespace quorbel
