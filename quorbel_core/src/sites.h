#pragma once

// The site catalogue and the rules about web sites: which kind a host is,
// how an address bar's text becomes a bare host, what may reach telemetry,
// the salted fingerprint, and when the user may be asked about a site.
//
// Sites passed to the matching functions are expected to be normalised
// already; matching itself is byte-exact and case-sensitive.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "choice.h"

namespace quorbel::core {

// Unknown is "outside the catalogue" and NoSite "no site at all"; the two
// only appear where a site's kind is reported, never in a catalogue row.
enum class SiteKind : uint8_t { Call = 0, Messenger = 1, NotCall = 2, Unknown = 3, NoSite = 4 };

struct SiteEntry {
  std::string_view host;       // lower-case ASCII
  bool subdomains;             // hosts below `host` match as well
  SiteKind kind;
  std::string_view service;    // display name; empty when the row has none
};

// The 33 rows in their fixed order.
std::span<const SiteEntry> siteCatalogue();

// The two loopback hosts that exist only while self-test sites are on.
inline constexpr std::string_view kSelfTestCallHost = "call.quorbel-selftest.localhost";
inline constexpr std::string_view kSelfTestDictationHost = "dictation.quorbel-selftest.localhost";

// Exact match, or a subdomain match when the row allows subdomains.
bool matches(std::string_view site, std::string_view host, bool subdomains);

// The best (longest) matching row's kind; nullopt outside the catalogue.
// While self-test sites are on, the two self-test hosts match exactly.
std::optional<SiteKind> catalogKind(std::string_view site);

// The kind with the user's choice applied: record is Call, never is
// NotCall, no choice is the catalogue kind or Unknown.
SiteKind siteKind(std::string_view site, Choice choice);

// Display name of the best matching row; nullopt when it has none.
std::optional<std::string_view> serviceName(std::string_view site);

// The bare lower-case Unicode host of whatever an address bar shows, or
// nullopt when the text holds no usable host name.
std::optional<std::string> normalizeSite(std::string_view text);

// "none" without a site, the site itself when the catalogue knows it, and
// "unknown-site" otherwise: unknown hosts never reach telemetry by name.
std::string siteForTelemetry(std::optional<std::string_view> site);

// First 8 bytes of SHA-256(site + "\n" + salt) as 16 lower-case hex digits.
std::string siteFingerprint(std::string_view site, std::string_view salt);

// Whether the user may be asked about a site now. `sinceLastAsk` is negative
// (or NaN) when no site question was shown yet.
bool shouldAskSite(std::optional<std::string_view> site, Choice choice, uint32_t asks,
                   bool semi, bool suppress, double recordedSecs, double sinceLastAsk);

// The hosts of the not-a-call rows in table order, joined by "\n".
std::string notCallHosts();

// Process-wide switch for the self-test hosts; set once at start-up.
void enableSelfTestSites(bool on);
bool selfTestSitesEnabled();

}  // namespace quorbel::core
