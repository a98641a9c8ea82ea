#include "desktop/shell/recording_shell_ui.h"

#include "desktop/detection/question_answers.h"

namespace quorbel {

void RecordingShellUi::createStatusItem() {
  created = true;
  calls_.push_back("createStatusItem");
}

void RecordingShellUi::setStatusItemVisible(bool visible) {
  visible_ = visible;
  calls_.push_back(visible ? "setStatusItemVisible true" : "setStatusItemVisible false");
}

bool RecordingShellUi::restoreMenubarIcon() {
  const bool wasHidden = !visible_;
  visible_ = true;
  calls_.push_back(wasHidden ? "restoreMenubarIcon shown" : "restoreMenubarIcon");
  return wasHidden;
}

void RecordingShellUi::setIcon(bool recording, bool paused) {
  recordingIcon = recording;
  pausedIcon = paused;
  calls_.push_back(std::string("setIcon") + (recording ? " recording" : " idle") +
                   (paused ? " paused" : ""));
}

void RecordingShellUi::renderIcon() { calls_.push_back("renderIcon"); }
void RecordingShellUi::populate() { calls_.push_back("populate"); }
void RecordingShellUi::refreshTooltip() { calls_.push_back("refreshTooltip"); }

void RecordingShellUi::alert(const std::string& title, const std::string& text) {
  calls_.push_back("alert " + title + " | " + text);
  if (whileAlerting) whileAlerting();
}

void RecordingShellUi::openLogin() { calls_.push_back("openLogin"); }
void RecordingShellUi::registerHotkeys() { calls_.push_back("registerHotkeys"); }

void RecordingShellUi::showRecordingToast(const std::string& appID) {
  calls_.push_back("showRecordingToast " + appID);
  if (answers_ != nullptr) answers_->showToast(appID);
}

void RecordingShellUi::showAppQuestionToast(const std::string& appID, const std::string& label) {
  questionShown_ = true;
  calls_.push_back("showAppQuestionToast " + appID + " | " + label);
  if (answers_ != nullptr) answers_->showAppQuestionToast(appID, label);
}

void RecordingShellUi::dismissToast() {
  questionShown_ = false;
  calls_.push_back("dismissToast");
  if (answers_ != nullptr) answers_->dismissToast();
}

bool RecordingShellUi::questionToastShown() const {
  return answers_ != nullptr ? answers_->questionToastShown() : questionShown_;
}

std::vector<std::string> RecordingShellUi::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& call : calls_) {
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  }
  return out;
}

}  // namespace quorbel
