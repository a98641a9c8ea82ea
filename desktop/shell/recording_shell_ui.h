#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/shell/shell_ui.h"

namespace quorbel {

class QuestionAnswers;

// A ShellUi that shows nothing and remembers every call, in order, as one
// line each ("setIcon recording paused", "alert <title> | <text>", ...).
// For tests, and for runs where no interface is wanted. Given question
// answers, it also hands the toasts on to them, as the tray does.
class RecordingShellUi final : public ShellUi {
 public:
  void setQuestionAnswers(QuestionAnswers* answers) { answers_ = answers; }
  void attach(ShellActions& actions) override { actions_ = &actions; }
  void createStatusItem() override;
  void setStatusItemVisible(bool visible) override;
  bool statusItemVisible() const override { return visible_; }
  bool restoreMenubarIcon() override;
  void setIcon(bool recording, bool paused) override;
  void renderIcon() override;
  void populate() override;
  void refreshTooltip() override;
  void alert(const std::string& title, const std::string& text) override;
  void openLogin() override;
  void registerHotkeys() override;
  void showRecordingToast(const std::string& appID) override;
  void showAppQuestionToast(const std::string& appID, const std::string& label) override;
  void dismissToast() override;
  bool questionToastShown() const override;

  ShellActions* actions() const { return actions_; }
  const std::vector<std::string>& calls() const { return calls_; }
  // The calls whose line starts with `prefix`.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
  void clear() { calls_.clear(); }

  // Run while an alert is up: what may happen before anyone reads it.
  std::function<void()> whileAlerting;
  bool created = false;
  bool recordingIcon = false;
  bool pausedIcon = false;

 private:
  ShellActions* actions_ = nullptr;
  QuestionAnswers* answers_ = nullptr;
  std::vector<std::string> calls_;
  bool visible_ = false;
  bool questionShown_ = false;
};

}  // namespace quorbel
