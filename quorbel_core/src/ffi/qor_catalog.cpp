// The application and site catalogues across the C interface.
#include <optional>
#include <string>

#include "apps.h"
#include "ffi/c_string.h"
#include "ffi/encodings.h"
#include "ffi/panic.h"
#include "quorbel/qor.h"
#include "sites.h"

using namespace quorbel::core;

extern "C" {

int32_t qor_app_kind(const char* name) {
  if (name == nullptr) return 0;
  return QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    return codes::appKind(appKind(*readCString(name, scratch)));
  });
}

int32_t qor_app_kind_with_choice(const char* name, int32_t choice) {
  if (name == nullptr) return 0;
  return QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    return codes::appKind(appKindWithChoice(*readCString(name, scratch), codes::choiceFrom(choice)));
  });
}

bool qor_is_browser(const char* name) {
  if (name == nullptr) return false;
  return QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    return isBrowser(*readCString(name, scratch));
  });
}

static_assert(static_cast<int32_t>(BrowserFamily::None) == QOR_BROWSER_NONE &&
              static_cast<int32_t>(BrowserFamily::Chromium) == QOR_BROWSER_CHROMIUM &&
              static_cast<int32_t>(BrowserFamily::Firefox) == QOR_BROWSER_FIREFOX &&
              static_cast<int32_t>(BrowserFamily::Safari) == QOR_BROWSER_SAFARI);

int32_t qor_browser_family(const char* name) {
  if (name == nullptr) return QOR_BROWSER_NONE;
  return QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    return static_cast<int32_t>(browserFamily(*readCString(name, scratch)));
  });
}

bool qor_should_ask_app(const char* app, int32_t choice, int32_t asked, bool semi, double recorded_secs) {
  if (app == nullptr) return false;
  return QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    const bool decided = codes::choiceFrom(choice) != Choice::None;
    return shouldAskApp(*readCString(app, scratch), decided, static_cast<uint32_t>(asked), semi, recorded_secs);
  });
}

char* qor_normalize_site(const char* text) {
  if (text == nullptr) return nullptr;
  return QUORBEL_CORE_GUARDED([&]() -> char* {
    std::string scratch;
    const std::optional<std::string> site = normalizeSite(*readCString(text, scratch));
    return site ? handOut(*site) : nullptr;
  });
}

bool qor_should_ask_site(const char* site, int32_t choice, int32_t asks, bool semi, bool suppress,
                         double recorded_secs, double since_last_secs) {
  if (site == nullptr) return false;
  return QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    return shouldAskSite(readCString(site, scratch), codes::choiceFrom(choice), static_cast<uint32_t>(asks), semi,
                         suppress, recorded_secs, since_last_secs);
  });
}

char* qor_site_fingerprint(const char* site, const char* salt) {
  if (site == nullptr || salt == nullptr) return nullptr;
  return QUORBEL_CORE_GUARDED([&] {
    std::string siteScratch;
    std::string saltScratch;
    return handOut(siteFingerprint(*readCString(site, siteScratch), *readCString(salt, saltScratch)));
  });
}

char* qor_site_for_telemetry(const char* site) {
  return QUORBEL_CORE_GUARDED([&] {
    std::string scratch;
    return handOut(siteForTelemetry(readCString(site, scratch)));
  });
}

char* qor_site_service_name(const char* site) {
  if (site == nullptr) return nullptr;
  return QUORBEL_CORE_GUARDED([&]() -> char* {
    std::string scratch;
    const std::optional<std::string_view> name = serviceName(*readCString(site, scratch));
    return name ? handOut(*name) : nullptr;
  });
}

char* qor_catalog_not_call(void) {
  return QUORBEL_CORE_GUARDED([] { return handOut(notCallHosts()); });
}

void qor_enable_selftest_sites(bool on) { enableSelfTestSites(on); }

}  // extern "C"
