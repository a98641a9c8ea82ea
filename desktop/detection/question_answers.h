#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/detection/answer_shell.h"
#include "desktop/detection/app_choice_store.h"
#include "desktop/detection/notification_questions.h"
#include "desktop/detection/toast_presenter.h"
#include "platform/runloop/scheduler.h"

namespace quorbel {

class AppSettings;

// The toasts that announce an automatic recording or ask about an unknown
// application, and the handlers that carry out the user's answers, from a
// toast button or a notification action: the choice store, the decision
// core, the running recording and a confirming notification. Main loop only.
class QuestionAnswers {
 public:
  struct Services {
    platform::MainLoop& main;
    AnswerShell& shell;
    AppChoiceStore& store;
    AppSettings& settings;
    AppQuestion& appQuestion;
    SiteQuestion& siteQuestion;
    ToastPresenter& toasts;
    // Deletes a recording and its sidecar without judging it.
    std::function<void(const std::filesystem::path&)> discard;
    // The display name of a call's application (bundle identifier, pid);
    // empty picks callDisplayName over the running applications.
    std::function<std::string(const std::string&, std::int32_t)> displayName;
    // The core's role code of an application under a choice; empty picks
    // MicMonitor::rawRole.
    std::function<std::int32_t(const std::string&, AppChoice)> role;
  };

  static constexpr double kRecordingToastSecs = 8.0;
  static constexpr double kQuestionToastSecs = 15.0;
  static constexpr double kToastMargin = 20;

  explicit QuestionAnswers(Services services);
  ~QuestionAnswers();
  QuestionAnswers(const QuestionAnswers&) = delete;
  QuestionAnswers& operator=(const QuestionAnswers&) = delete;

  // ---- toasts ----
  // "Recording" (or the question line for an unknown application) with
  // Decline and "always record silently".
  void showToast(const std::string& appID);
  void showAppQuestionToast(const std::string& app, const std::string& label);
  // The site question with its four answers, as the notice offers them.
  void showSiteQuestionToast(const std::string& site);
  void presentToast(ToastView view, double liveSecs);
  void dismissToast();
  bool toastShown() const { return toastShown_; }
  bool questionToastShown() const { return questionToastShown_; }

  // ---- the application question step ----
  bool shouldAskApp(const std::string& app, AppChoice choice, std::int64_t asked, bool semi) const;
  // Puts the question the caller already counted as asked; one that never
  // reaches the desktop is taken off the count again.
  void postAppQuestion(const std::string& app, const std::string& label);
  static std::function<void(bool delivered)> undeliveredNotAsked(AppChoiceStore& store, const std::string& app);

  // ---- a click on a question's body ----
  // No answer: the question's choices come up in the question toast, and the
  // notice that was clicked counts as not asked.
  void reopenAppQuestion(const std::string& app, const std::string& label);
  void reopenSiteQuestion(const std::string& site);

  // ---- answers ----
  void applyAppAnswer(const std::string& actionID, const std::string& app);
  void applySiteAnswer(const std::string& actionID, const std::string& site,
                       const std::optional<std::string>& undoing);
  // Ends the automatic recording of `ofApp`, judged by the core; false when
  // none of that application runs.
  bool stopAutoCapture(const std::string& ofApp);

 private:
  void decline(const std::string& name, std::optional<std::uint64_t> announced);
  void alwaysRecordSilently();
  bool stopAutoCaptureOfSite(const std::string& site);
  std::string displayName(const std::string& appID, std::int32_t pid) const;
  std::int32_t role(const std::string& appID, AppChoice choice) const;

  Services s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool toastShown_ = false;
  bool questionToastShown_ = false;
  platform::TimerHandle toastTimer_;
};

}  // namespace quorbel
