#include "desktop/diagnostics/ffi_test.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <ostream>

#include "quorbel/qor.h"

namespace quorbel::diagnostics {

namespace {

constexpr const char* kCallApp = "us.zoom.xos";
constexpr const char* kBrowser = "com.google.Chrome";
constexpr const char* kBrowserHelper = "com.google.Chrome.helper";
constexpr const char* kAssistant = "com.apple.CoreSpeech";
constexpr const char* kMessenger = "ru.keepcoder.Telegram";
constexpr const char* kDictationTab =
    "Вкладка \"ChatGPT, включена запись с микрофона\" использует 19 МБ памяти";
constexpr const char* kDictationAddress = "chatgpt.com/c/1";
constexpr const char* kMeetingTab = "Meet - Microphone recording";
constexpr const char* kMeetingHost = "meet.google.com";
constexpr const char* kMeetingAddress = "meet.google.com/abc";
constexpr const char* kUnknownHost = "example.invalid";

// Copies a core string and frees it once; null stays absent.
std::optional<std::string> take(char* text) {
  if (!text) return std::nullopt;
  std::string copy(text);
  qor_string_free(text);
  return copy;
}

// The shortest form that reads back as the same double, with a digit after
// the point.
std::string shortest(double value) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, r.ptr);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Frees what an event carries and answers its kind.
int kindOf(QorEvent event) {
  take(event.app);
  return event.kind;
}

}  // namespace

FfiBrowserCheck ffiBrowserChecks() {
  bool dictationStarted = false;
  {
    QorWatcher* w = qor_watcher_new();
    qor_watcher_set_context_supported(w, true);
    for (int i = 0; i < 30; ++i) {
      const double now = i * 0.7;
      if (kindOf(qor_watcher_observe(w, kBrowser, true, now)) == QOR_EVENT_STARTED) {
        dictationStarted = true;
      }
      if (const auto token = qor_watcher_take_context_request(w, now)) {
        qor_watcher_set_context(w, token, true, kDictationTab, 0, kDictationAddress, false, now);
      }
    }
    qor_watcher_free(w);
  }
  QorWatcher* w = qor_watcher_new();
  qor_watcher_set_context_supported(w, true);
  kindOf(qor_watcher_observe(w, kBrowser, false, 0.0));
  const auto token = qor_watcher_take_context_request(w, 0.0);
  qor_watcher_set_context(w, token, true, kMeetingTab, 0, kMeetingAddress, false, 0.1);
  const int meetKind = kindOf(qor_watcher_observe(w, kBrowser, false, 0.7));
  const QorMeta meta = qor_watcher_meta(w);
  const auto site = take(meta.site);
  qor_watcher_free(w);

  const QorVerdict first = qor_decide_session(2, true, true, nullptr, 3600.0);
  QorTalkMeter* meter = qor_talk_new();
  const QorVerdict second = qor_decide_session(1, true, false, meter, 120.0);
  const auto service = take(qor_site_service_name(kMeetingHost));

  FfiBrowserCheck check;
  check.line = std::string("диктовка_старт=") + (dictationStarted ? "true" : "false") +
               " meet=" + std::to_string(meetKind) + " meta=[" + std::to_string(meta.judge) + "," +
               std::to_string(meta.site_kind) + "," + std::to_string(meta.source) + "] " +
               "qor_decide_session(2)=" + std::to_string(first.verdict) +
               " без_кадров_откат=" + (second.fell_back ? "true" : "false") +
               " имя=" + service.value_or("nil");
  qor_talk_free(meter);
  check.ok = !dictationStarted && token != 0 && meetKind == 1 && meta.judge == 0 &&
             meta.site_kind == 1 && meta.source == 0 && site == std::string(kMeetingHost) &&
             first.verdict == QOR_VERDICT_NOT_CALL && !first.fell_back && second.fell_back &&
             qor_is_browser(kBrowserHelper) && !qor_is_browser(kCallApp) &&
             service == std::string("Google Meet") &&
             take(qor_site_for_telemetry(kUnknownHost)).value_or("none") == "unknown-site";
  return check;
}

int runFfiTest(const DiagnosticContext& ctx) {
  QorWatcher* w = qor_watcher_new();
  const QorEvent start = qor_watcher_observe(w, kCallApp, true, 0.0);
  const auto app = take(start.app);
  kindOf(qor_watcher_observe(w, kCallApp, false, 100.0));
  const int third = kindOf(qor_watcher_observe(w, nullptr, false, 101.0));
  const int fourth = kindOf(qor_watcher_observe(w, nullptr, false, 104.0));
  const QorEvent stop = qor_watcher_observe(w, nullptr, false, 140.0);
  take(stop.app);
  qor_watcher_free(w);

  const int decide[] = {qor_decide(true, true, 600.0), qor_decide(true, true, 8.0),
                        qor_decide(false, false, 300.0)};
  const int kinds[] = {qor_app_kind(kCallApp), qor_app_kind(kBrowser), qor_app_kind(kAssistant),
                       qor_app_kind(kMessenger)};
  QorWatcher* m = qor_watcher_new();
  const int note = kindOf(qor_watcher_observe(m, kMessenger, false, 0.0));
  const int call = kindOf(qor_watcher_observe(m, kMessenger, true, 0.7));
  qor_watcher_free(m);

  const bool coreOk = start.kind == 1 && app == std::string(kCallApp) && third == 3 &&
                      fourth == 4 && stop.kind == 2 && std::abs(stop.duration_secs - 100.0) <= 1e-6 &&
                      decide[0] == 0 && decide[1] == 1 && decide[2] == 2 && kinds[0] == 1 &&
                      kinds[1] == 0 && kinds[2] == 2 && kinds[3] == 3 && note == 0 && call == 1;
  auto& out = *ctx.out;
  out << "ffitest: start=" << start.kind << " app=" << app.value_or("?") << " stop=" << stop.kind
      << " dur=" << shortest(stop.duration_secs) << " decide=[" << decide[0] << ',' << decide[1]
      << ',' << decide[2] << "] kind=[" << kinds[0] << ',' << kinds[1] << ',' << kinds[2] << ','
      << kinds[3] << "] мессенджер: заметка=" << note << " звонок=" << call << '\n';
  const auto browser = ffiBrowserChecks();
  out << "ffitest: сайт: " << browser.line << '\n';
  const bool ok = coreOk && browser.ok;
  out << (ok ? "FFITEST PASS: мост между приложением и ядром решений работает" : "FFITEST FAIL")
      << '\n';
  return ok ? 0 : 1;
}

}  // namespace quorbel::diagnostics
