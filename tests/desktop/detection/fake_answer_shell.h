#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/detection/answer_shell.h"
#include "desktop/detection/app_choice_store.h"
#include "desktop/detection/choice_push.h"
#include "quorbel/qor.h"

namespace quorbel::test {

// The tray application's delegate as the answers see it, over a real
// decision-core watcher: it starts calls by feeding the watcher, keeps a
// pretend capture, and pushes the store's choices into the watcher for real.
class FakeAnswerShell final : public AnswerShell {
 public:
  explicit FakeAnswerShell(AppChoiceStore& store) : store_(store), watcher_(qor_watcher_new()) {
    qor_watcher_set_context_supported(watcher_, true);
  }
  ~FakeAnswerShell() override { qor_watcher_free(watcher_); }
  FakeAnswerShell(const FakeAnswerShell&) = delete;
  FakeAnswerShell& operator=(const FakeAnswerShell&) = delete;

  // An automatic recording of `app`, started by the core.
  void startAppCall(const std::string& app, std::int32_t pid = 4242) {
    quiet();
    const QorEvent e = qor_watcher_observe(watcher_, app.c_str(), true, next(2.0));
    if (e.app != nullptr) qor_string_free(e.app);
    started = e.kind == QOR_EVENT_STARTED;
    beginCapture(app, pid);
  }
  // An automatic recording of a browser tab on `site` (outside the catalogue).
  void startSiteCall(const std::string& site, const std::string& browser = "com.google.Chrome") {
    quiet();
    const double t0 = next(10.0);
    qor_watcher_observe(watcher_, browser.c_str(), false, t0);
    const std::uint64_t token = qor_watcher_take_context_request(watcher_, t0);
    qor_watcher_set_context(watcher_, token, true, "Call - Microphone recording", 0,
                            ("https://" + site + "/").c_str(), false, t0 + 0.25);
    const QorEvent e = qor_watcher_observe(watcher_, browser.c_str(), true, t0 + 2.0);
    if (e.app != nullptr) qor_string_free(e.app);
    started = e.kind == QOR_EVENT_STARTED;
    beginCapture(browser, 5151);
  }
  // No call for a while: the core forgets one-time answers, as between calls.
  void quiet() {
    qor_watcher_reset_session(watcher_);
    for (int i = 0; i < 2; ++i) {
      const QorEvent e = qor_watcher_observe(watcher_, nullptr, false, next(31.0));
      if (e.app != nullptr) qor_string_free(e.app);
    }
  }
  void beginCapture(const std::string& app, std::int32_t pid) {
    capture = ++serial;
    target = AudioProcess{100, pid, app};
    coreApp = app;
  }
  // Whether the core would start a call for `app` now, from a clean session.
  bool coreWouldStart(const std::string& app) {
    qor_watcher_reset_session(watcher_);
    const QorEvent e = qor_watcher_observe(watcher_, app.c_str(), true, next(2.0));
    if (e.app != nullptr) qor_string_free(e.app);
    qor_watcher_reset_session(watcher_);
    return e.kind == QOR_EVENT_STARTED;
  }

  // State a test sets.
  std::optional<std::uint64_t> capture;
  std::uint64_t serial = 0;
  bool manual = false;
  std::optional<AudioProcess> target;
  std::string coreApp;
  std::set<std::string> asked;
  double secs = 0;
  std::filesystem::path file = "/tmp/quorbel-test/call.m4a";
  bool started = false;

  // What the answers did.
  int endCaptures = 0;
  int finishes = 0;
  int pushes = 0;
  int syncs = 0;

  QorWatcher* watcher() const override { return watcher_; }
  std::optional<std::uint64_t> runningCapture() const override { return capture; }
  bool captureWasManual() const override { return manual; }
  std::optional<AudioProcess> currentTarget() const override { return target; }
  void clearCurrentTarget() override { target.reset(); }
  std::string coreAppID() const override { return coreApp; }
  std::set<std::string>& askedThisRun() override { return asked; }
  double recordedSecs() const override { return secs; }
  std::optional<CaptureResult> endCapture() override {
    ++endCaptures;
    if (!capture) return std::nullopt;
    capture.reset();
    manual = false;
    CaptureResult result;
    result.outputURL = file;
    return result;
  }
  void finishAutoCapture(bool, double) override {
    ++finishes;
    capture.reset();
  }
  void pushChoicesToCore() override {
    ++pushes;
    push_.pushAll(watcher_, store_);
  }
  void syncChoicesToCore() override {
    ++syncs;
    push_.sync(watcher_, store_);
  }

 private:
  double next(double step) { return now_ += step; }

  AppChoiceStore& store_;
  QorWatcher* watcher_;
  ChoicePush push_;
  double now_ = 1000;
};

}  // namespace quorbel::test
