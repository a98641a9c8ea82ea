#include "desktop/detection/question_answers.h"

#include <utility>
#include <vector>

#include "desktop/detection/browser_names.h"
#include "desktop/services/telemetry.h"

namespace quorbel {

namespace {

// The last non-empty piece of an action identifier ("keep").
std::string answerWord(const std::string& actionID) {
  std::string last;
  std::string piece;
  for (const char c : actionID + ".") {
    if (c != '.') {
      piece.push_back(c);
    } else if (!piece.empty()) {
      last = std::move(piece);
      piece.clear();
    }
  }
  return last;
}

std::optional<std::string> currentSite(const QorWatcher* watcher) {
  QorMeta meta = qor_watcher_meta(watcher);
  std::optional<std::string> site;
  if (meta.site != nullptr) {
    site = std::string(meta.site);
    qor_string_free(meta.site);
  }
  return site;
}

template <class Map>
std::optional<AppChoice> stored(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool QuestionAnswers::stopAutoCapture(const std::string& ofApp) {
  auto& shell = s_.shell;
  if (!shell.runningCapture() || shell.captureWasManual() || !shell.currentTarget() ||
      shell.coreAppID() != ofApp) {
    return false;
  }
  shell.finishAutoCapture(false, 0);
  shell.clearCurrentTarget();
  qor_watcher_reset_session(shell.watcher());
  shell.pushChoicesToCore();
  return true;
}

bool QuestionAnswers::stopAutoCaptureOfSite(const std::string& site) {
  auto& shell = s_.shell;
  if (!shell.runningCapture() || shell.captureWasManual() || currentSite(shell.watcher()) != site) return false;
  shell.finishAutoCapture(false, 0);
  shell.clearCurrentTarget();
  qor_watcher_reset_session(shell.watcher());
  shell.pushChoicesToCore();
  return true;
}

void QuestionAnswers::applyAppAnswer(const std::string& actionID, const std::string& app) {
  auto& shell = s_.shell;
  auto& store = s_.store;
  if (actionID == platform::dismissActionIdentifier) {
    // Closed unanswered, or lost with the notification server: not asked.
    store.forgetAsked(app);
    Telemetry::crumb("вопрос про приложение ушёл без ответа, спросим снова", "detect");
    return;
  }
  if (actionID == "quorbel.app.recordOnce") {
    qor_watcher_set_once_choice(shell.watcher(), app.c_str(), capture::ffiValue(AppChoice::record));
    store.resetAskCount(app);
  } else if (actionID == "quorbel.app.keep") {
    store.set(AppChoice::record, app);
    shell.pushChoicesToCore();
  } else if (actionID == "quorbel.app.skipOnce") {
    qor_watcher_set_once_choice(shell.watcher(), app.c_str(), capture::ffiValue(AppChoice::never));
    store.resetAskCount(app);
    if (stopAutoCapture(app)) s_.appQuestion.confirmSkipped(AppQuestion::appLabel(app));
  } else if (actionID == "quorbel.app.never") {
    store.set(AppChoice::never, app);
    shell.pushChoicesToCore();
    const bool stopped = stopAutoCapture(app);
    s_.appQuestion.confirmStopped(app, stopped);
  } else if (actionID == "quorbel.app.undo") {
    // An undo undoes the decision its notification confirmed, and only while
    // that decision still stands: a later one, here or synced from another
    // machine, is not the user's to lose by pressing an old button.
    if (stored(store.choices.get(), app) != AppChoice::never) {
      Telemetry::crumb("отмена решения про приложение устарела, решение не тронули", "user");
      return;
    }
    store.set(AppChoice::unasked, app);
    shell.pushChoicesToCore();
    shell.askedThisRun().erase(app);
  } else {
    return;
  }
  Telemetry::event("ответ про приложение", "detect.app_choice", std::nullopt,
                   {{"приложение", app}, {"ответ", answerWord(actionID)}});
}

void QuestionAnswers::applySiteAnswer(const std::string& actionID, const std::string& site,
                                      const std::optional<std::string>& undoing) {
  auto& shell = s_.shell;
  auto& store = s_.store;
  bool stopped = false;
  std::function<void()> confirm;
  if (actionID == platform::dismissActionIdentifier) {
    // Only the question reports going away unanswered; it was not shown.
    if (!undoing) store.forgetSiteShown(site);
    Telemetry::crumb("вопрос про сайт ушёл без ответа, спросим снова", "detect");
    return;
  }
  if (actionID == "quorbel.site.recordOnce") {
    qor_watcher_set_once_site_choice(shell.watcher(), site.c_str(), capture::ffiValue(AppChoice::record));
    store.resetSiteShows(site);
  } else if (actionID == "quorbel.site.skipOnce") {
    qor_watcher_set_once_site_choice(shell.watcher(), site.c_str(), capture::ffiValue(AppChoice::never));
    store.resetSiteShows(site);
    stopped = stopAutoCaptureOfSite(site);
    if (stopped) confirm = [this, site] { s_.siteQuestion.confirmSkipped(site); };
  } else if (actionID == "quorbel.site.call") {
    store.setSite(AppChoice::record, site);
    shell.syncChoicesToCore();
    confirm = [this, site] { s_.siteQuestion.confirmCall(site); };
  } else if (actionID == "quorbel.site.never") {
    store.setSite(AppChoice::never, site);
    shell.syncChoicesToCore();
    stopped = stopAutoCaptureOfSite(site);
    confirm = [this, site, stopped] { s_.siteQuestion.confirmNever(site, stopped); };
  } else if (actionID == "quorbel.site.undo") {
    // Only the decision the confirmation announced, and only while it stands.
    const auto confirmed = undoing ? capture::appChoiceFromRaw(*undoing) : std::nullopt;
    if (!confirmed || *confirmed == AppChoice::unasked ||
        stored(store.siteChoices.get(), site) != confirmed) {
      Telemetry::crumb("отмена решения про сайт устарела, решение не тронули", "user");
      return;
    }
    store.setSite(AppChoice::unasked, site);
    shell.syncChoicesToCore();
  } else {
    return;
  }
  Telemetry::event("ответ про сайт", "detect.site_choice", std::nullopt,
                   {{"ответ", answerWord(actionID)},
                    {"отменён", undoing.value_or("")},
                    {"сайт", telemetrySite(site)},
                    {"запись_остановлена", stopped},
                    {"в_notcall", stopped}});
  if (confirm) confirm();
}

}  // namespace quorbel
