#pragma once

#include <memory>
#include <string>

#include "desktop/shell/shell_ui.h"

class QMenu;
class QSystemTrayIcon;

namespace quorbel {

class QuestionAnswers;

// The least interface that still lets a person use the application: a
// plain tray icon (a filled dot while recording, a ring when idle) with a
// menu of the main actions. Alerts and the sign-in request go to the log;
// no modal window ever blocks the loop. The full tray replaces it.
class BareTrayUi final : public ShellUi {
 public:
  BareTrayUi();
  ~BareTrayUi() override;

  void attach(ShellActions& actions) override { actions_ = &actions; }
  void createStatusItem() override;
  void setStatusItemVisible(bool visible) override;
  bool statusItemVisible() const override;
  bool restoreMenubarIcon() override;
  void setIcon(bool recording, bool paused) override;
  void renderIcon() override;
  void populate() override;
  void refreshTooltip() override;
  void alert(const std::string& title, const std::string& text) override;
  void openLogin() override;
  void registerHotkeys() override {}
  // The toasts go to the question answers; without them none is shown.
  void setQuestionAnswers(QuestionAnswers* answers) { answers_ = answers; }
  void showRecordingToast(const std::string& appID) override;
  void showAppQuestionToast(const std::string& appID, const std::string& label) override;
  void dismissToast() override;
  bool questionToastShown() const override;

 private:
  ShellActions* actions_ = nullptr;
  QuestionAnswers* answers_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  bool recording_ = false;
  bool paused_ = false;
  bool visible_ = false;
};

}  // namespace quorbel
