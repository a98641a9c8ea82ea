// The session watcher across the C interface.
#include <optional>
#include <string>

#include "ffi/c_string.h"
#include "ffi/encodings.h"
#include "ffi/panic.h"
#include "quorbel/qor.h"
#include "session/session_watcher.h"

struct QorWatcher {
  quorbel::core::SessionWatcher watcher;
};

using namespace quorbel::core;

namespace {

QorMeta noMeta() { return QorMeta{-1, -1, -1, nullptr}; }

}  // namespace

extern "C" {

QorWatcher* qor_watcher_new(void) {
  return QUORBEL_CORE_GUARDED([] { return new QorWatcher{}; });
}

void qor_watcher_free(QorWatcher* watcher) { delete watcher; }

QorEvent qor_watcher_observe(QorWatcher* watcher, const char* holder, bool raw_output, double now) {
  if (watcher == nullptr) return QorEvent{0, nullptr, 0.0};
  return QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    const WatchEvent event = watcher->watcher.observe(readCString(holder, scratch), raw_output, now);
    QorEvent out{codes::eventKind(event.kind), nullptr, 0.0};
    if (event.kind == WatchEvent::Kind::Started) out.app = handOutOrEmpty(event.app);
    if (event.kind == WatchEvent::Kind::Ended) out.duration_secs = event.durationSecs;
    return out;
  });
}

QorMeta qor_watcher_meta(const QorWatcher* watcher) {
  if (watcher == nullptr || !watcher->watcher.meta()) return noMeta();
  return QUORBEL_CORE_GUARDED([&] {
    const SessionMeta& meta = *watcher->watcher.meta();
    QorMeta out = noMeta();
    out.judge = codes::judge(meta.judge);
    out.source = codes::source(meta.source);
    if (meta.site) {
      out.site_kind = codes::siteKind(meta.siteKind);
      out.site = handOut(*meta.site);
    }
    return out;
  });
}

bool qor_watcher_at_rest(const QorWatcher* watcher) {
  if (watcher == nullptr) return false;
  return QUORBEL_CORE_GUARDED([&] { return watcher->watcher.atRest(); });
}

void qor_watcher_reset_session(QorWatcher* watcher) {
  if (watcher != nullptr) QUORBEL_CORE_GUARDED([&] { watcher->watcher.resetSession(); });
}

void qor_watcher_set_choice(QorWatcher* watcher, const char* app, int32_t choice) {
  if (watcher == nullptr || app == nullptr) return;
  QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    watcher->watcher.setChoice(*readCString(app, scratch), codes::choiceFrom(choice));
  });
}

void qor_watcher_set_once_choice(QorWatcher* watcher, const char* app, int32_t choice) {
  if (watcher == nullptr || app == nullptr) return;
  QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    watcher->watcher.setOnceChoice(*readCString(app, scratch), codes::choiceFrom(choice));
  });
}

void qor_watcher_set_site_choice(QorWatcher* watcher, const char* site, int32_t choice) {
  if (watcher == nullptr || site == nullptr) return;
  QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    watcher->watcher.setSiteChoice(*readCString(site, scratch), codes::choiceFrom(choice));
  });
}

void qor_watcher_set_once_site_choice(QorWatcher* watcher, const char* site, int32_t choice) {
  if (watcher == nullptr || site == nullptr) return;
  QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    watcher->watcher.setOnceSiteChoice(*readCString(site, scratch), codes::choiceFrom(choice));
  });
}

void qor_watcher_set_context_supported(QorWatcher* watcher, bool supported) {
  if (watcher != nullptr) watcher->watcher.setContextSupported(supported);
}

uint64_t qor_watcher_take_context_request(QorWatcher* watcher, double now) {
  if (watcher == nullptr) return 0;
  return QUORBEL_CORE_GUARDED([&] { return watcher->watcher.takeContextRequest(now).value_or(0); });
}

void qor_watcher_set_context(QorWatcher* watcher, uint64_t token, bool read, const char* tabs, int32_t selected,
                             const char* address, bool address_focused, double now) {
  if (watcher == nullptr) return;
  QUORBEL_CORE_GUARDED([&] {
    if (!read) {
      watcher->watcher.setContext(token, ReadAnswer::unreadable(), now);
      return;
    }
    std::string tabsScratch;
    std::string addressScratch;
    const std::string_view tabsText = readCString(tabs, tabsScratch).value_or(std::string_view());
    const std::optional<std::string_view> addressText = readCString(address, addressScratch);
    const BrowserRead reading = browserReadFromText(tabsText, selected, addressText, address_focused);
    watcher->watcher.setContext(token, ReadAnswer::read(resolve(reading)), now);
  });
}

QorSiteState qor_watcher_site_state(const QorWatcher* watcher) {
  if (watcher == nullptr) return QorSiteState{-1, nullptr};
  return QUORBEL_CORE_GUARDED([&] {
    const std::optional<MarkerState> marker = watcher->watcher.currentSite();
    if (!marker) return QorSiteState{-1, nullptr};
    return QorSiteState{codes::siteKind(marker->kind), handOut(marker->site)};
  });
}

}  // extern "C"
