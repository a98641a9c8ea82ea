#include "desktop/detection/browser_names.h"

#include "desktop/services/loc.h"
#include "quorbel/qor.h"

namespace quorbel {

namespace {

// Copies a string the core handed out and gives it back to the core.
std::optional<std::string> takeCoreString(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  qor_string_free(text);
  return out;
}

}  // namespace

bool isBrowser(const std::string& name) { return qor_is_browser(name.c_str()); }

std::int32_t browserFamily(const std::string& name) { return qor_browser_family(name.c_str()); }

std::string telemetrySite(const std::optional<std::string>& site) {
  return takeCoreString(qor_site_for_telemetry(site ? site->c_str() : nullptr)).value_or("none");
}

std::string siteSourceName(std::int32_t source) {
  switch (source) {
    case 0: return "Marker";
    case 1: return "Title";
    case 2: return "ActiveTab";
    default: return "none";
  }
}

std::optional<std::string> siteServiceName(const std::string& site) {
  return takeCoreString(qor_site_service_name(site.c_str()));
}

std::string callDisplayName(const std::string& bundleID, std::int32_t pid,
                            const std::optional<std::string>& site,
                            const platform::RunningApplications& apps) {
  if (isBrowser(bundleID)) {
    if (site) {
      if (auto name = siteServiceName(*site)) return *name;
    }
    return Loc::string("app.browser");
  }
  auto app = apps.application(pid);
  return app ? app->localizedName : std::string();
}

}  // namespace quorbel
