#include "desktop/detection/question_answers.h"

#include <utility>

#include "desktop/detection/browser_names.h"
#include "desktop/detection/choice_push.h"
#include "desktop/detection/mic_monitor.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"

namespace quorbel {

namespace {

std::string titled(const std::string& key, const std::string& argument) {
  return Loc::format(Loc::string(key), {argument});
}

}  // namespace

QuestionAnswers::QuestionAnswers(Services services) : s_(std::move(services)) {}

QuestionAnswers::~QuestionAnswers() {
  *alive_ = false;
  toastTimer_.cancel();
}

std::string QuestionAnswers::displayName(const std::string& appID, std::int32_t pid) const {
  if (s_.displayName) return s_.displayName(appID, pid);
  return callDisplayName(appID, pid, std::nullopt);
}

std::int32_t QuestionAnswers::role(const std::string& appID, AppChoice choice) const {
  if (s_.role) return s_.role(appID, choice);
  return MicMonitor::rawRole(appID, choice);
}

void QuestionAnswers::presentToast(ToastView view, double liveSecs) {
  dismissToast();
  const ToastSize size = s_.toasts.fittingSize(view);
  ToastPoint origin;
  // 20 points in from the top-right corner of the visible area.
  if (const auto frame = s_.toasts.visibleFrame()) {
    origin = {frame->x + frame->width - size.width - kToastMargin, frame->y + kToastMargin};
  }
  s_.toasts.show(std::move(view), origin, size);
  toastShown_ = true;
  toastTimer_ = s_.main.after(liveSecs, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (auto a = alive.lock(); a && *a) dismissToast();
  });
}

void QuestionAnswers::dismissToast() {
  questionToastShown_ = false;
  toastTimer_.cancel();
  toastTimer_ = {};
  if (!toastShown_) return;
  toastShown_ = false;
  s_.toasts.hide();
}

void QuestionAnswers::showToast(const std::string& appID) {
  const std::string name = friendlyAppName(appID);

  std::optional<std::string> askLine;
  if (!qor_is_browser(appID.c_str())) {
    const auto stored = s_.store.choices.get();
    const auto it = stored.find(appID);
    const std::int32_t raw = role(appID, it == stored.end() ? AppChoice::unasked : it->second);
    // Other, or a code the shell does not know: an application worth asking about.
    if (raw <= 0 || raw > 3) {
      const auto target = s_.shell.currentTarget();
      std::string display = displayName(appID, target ? target->pid : 0);
      if (display.empty()) display = AppQuestion::appLabel(appID);
      askLine = titled("app.askTitle", display);
    }
  }

  Telemetry::crumb("показал подсказку «пишу созвон»", "ui", Telemetry::Level::info, {{"приложение", name}});

  ToastView view;
  view.title = askLine       ? *askLine
               : name.empty() ? Loc::string("toast.recording")
                              : titled("toast.recordingApp", name);
  view.body_ = Loc::string("toast.warnParticipants");
  view.width = 360;
  // Decline acts on the capture this toast announced, and on no other.
  const auto announced = s_.shell.runningCapture();
  const std::weak_ptr<bool> alive = alive_;
  view.actions.push_back({Loc::string("toast.decline"), [this, alive, name, announced] {
                            if (auto a = alive.lock(); a && *a) decline(name, announced);
                          }});
  view.actions.push_back({Loc::string("toast.never"), [this, alive] {
                            if (auto a = alive.lock(); a && *a) alwaysRecordSilently();
                          }});
  presentToast(std::move(view), kRecordingToastSecs);
}

void QuestionAnswers::decline(const std::string& name, std::optional<std::uint64_t> announced) {
  Telemetry::event("отказался от записи созвона", "toast.decline", std::nullopt, {{"приложение", name}});
  dismissToast();
  // The announced call may have ended and another begun under a toast that
  // stayed up: that other recording is not the user's to lose here.
  if (!announced || s_.shell.runningCapture() != announced) return;
  const auto result = s_.shell.endCapture();
  if (result && !result->outputURL.empty() && s_.discard) s_.discard(result->outputURL);
  s_.shell.clearCurrentTarget();
}

void QuestionAnswers::alwaysRecordSilently() {
  Telemetry::event("перешёл в полный автомат из подсказки", "toast.never_ask");
  dismissToast();
  s_.settings.setAutoMode(AutoMode::full);
}

void QuestionAnswers::showAppQuestionToast(const std::string& app, const std::string& label) {
  ToastView view;
  view.title = titled("app.askTitle", label);
  view.body_ = Loc::string("choice.askAppBody");
  view.warn = Loc::string("toast.warnParticipants");
  view.width = 360;
  const std::weak_ptr<bool> alive = alive_;
  for (const auto& [key, actionID] :
       {std::pair{"choice.recordOnce", "quorbel.app.recordOnce"}, std::pair{"choice.recordAlways", "quorbel.app.keep"},
        std::pair{"choice.skipOnce", "quorbel.app.skipOnce"}, std::pair{"choice.never", "quorbel.app.never"}}) {
    view.actions.push_back({Loc::string(key), [this, alive, app, id = std::string(actionID)] {
                              if (auto a = alive.lock(); !a || !*a) return;
                              dismissToast();
                              applyAppAnswer(id, app);
                            }});
  }
  presentToast(std::move(view), kQuestionToastSecs);
  questionToastShown_ = true;
}

void QuestionAnswers::showSiteQuestionToast(const std::string& site) {
  ToastView view;
  view.title = titled("app.askTitle", site);
  view.body_ = Loc::string("choice.askSiteBody");
  view.warn = Loc::string("toast.warnParticipants");
  view.width = 360;
  const std::weak_ptr<bool> alive = alive_;
  for (const auto& [key, actionID] :
       {std::pair{"choice.recordOnce", "quorbel.site.recordOnce"}, std::pair{"choice.recordAlways", "quorbel.site.call"},
        std::pair{"choice.skipOnce", "quorbel.site.skipOnce"}, std::pair{"choice.never", "quorbel.site.never"}}) {
    view.actions.push_back({Loc::string(key), [this, alive, site, id = std::string(actionID)] {
                              if (auto a = alive.lock(); !a || !*a) return;
                              dismissToast();
                              applySiteAnswer(id, site, std::nullopt);
                            }});
  }
  presentToast(std::move(view), kQuestionToastSecs);
  questionToastShown_ = true;
}

void QuestionAnswers::reopenAppQuestion(const std::string& app, const std::string& label) {
  s_.store.forgetAsked(app);
  Telemetry::crumb("нажал на вопрос про приложение: показали варианты ответа", "user");
  showAppQuestionToast(app, label.empty() ? AppQuestion::appLabel(app) : label);
}

void QuestionAnswers::reopenSiteQuestion(const std::string& site) {
  s_.store.forgetSiteShown(site);
  Telemetry::crumb("нажал на вопрос про сайт: показали варианты ответа", "user");
  showSiteQuestionToast(site);
}

bool QuestionAnswers::shouldAskApp(const std::string& app, AppChoice choice, std::int64_t asked,
                                   bool semi) const {
  return qor_should_ask_app(app.c_str(), capture::ffiValue(choice), static_cast<std::int32_t>(asked), semi,
                            s_.shell.recordedSecs());
}

void QuestionAnswers::postAppQuestion(const std::string& app, const std::string& label) {
  s_.appQuestion.ask(app, label, undeliveredNotAsked(s_.store, app));
}

std::function<void(bool)> QuestionAnswers::undeliveredNotAsked(AppChoiceStore& store, const std::string& app) {
  return [&store, app](bool delivered) {
    if (!delivered) store.forgetAsked(app);
  };
}

}  // namespace quorbel
