#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/workspace/running_applications.h"

namespace quorbel {

// Whether the decision core counts an application name as a browser. The one
// rule for detection, the toasts and the capture side's display names.
bool isBrowser(const std::string& name);

// The family of a browser by any of its names (QOR_BROWSER_*): the one table
// behind every rule that asks which browser this is, Linux names included.
std::int32_t browserFamily(const std::string& name);

// The only form in which a site reaches telemetry: the site itself when the
// catalogue knows it, "unknown-site" otherwise, "none" without a site.
std::string telemetrySite(const std::optional<std::string>& site);

// How the core found a call's site, as telemetry names it: "Marker",
// "Title", "ActiveTab", or "none".
std::string siteSourceName(std::int32_t source);

// The catalogue's service name of a site ("Google Meet"); nothing for a site
// outside it.
std::optional<std::string> siteServiceName(const std::string& site);

// The display name of a call's source: for a browser, the site's service
// name, else the localised word for a browser; for an application, its
// localised name while it runs, else the empty string.
std::string callDisplayName(const std::string& bundleID, std::int32_t pid,
                            const std::optional<std::string>& site,
                            const platform::RunningApplications& apps =
                                platform::RunningApplications::current());

}  // namespace quorbel
