#include "sites.h"

#include <array>
#include <atomic>

#include "idn.h"
#include "text.h"
#include "upload/fingerprint.h"

#ifndef QUORBEL_WEB_HOST
#error "QUORBEL_WEB_HOST must name the product's own web host"
#endif

namespace quorbel::core {

namespace {

using enum SiteKind;

constexpr std::array<SiteEntry, 33> kCatalogue = {{
    {"meet.google.com", true, Call, "Google Meet"},
    {"teams.microsoft.com", true, Call, "Microsoft Teams"},
    {"teams.live.com", true, Call, "Microsoft Teams"},
    {"teams.cloud.microsoft", true, Call, "Microsoft Teams"},
    {"zoom.us", true, Call, "Zoom"},
    {"whereby.com", true, Call, "Whereby"},
    {"meet.jit.si", true, Call, "Jitsi"},
    {"webex.com", true, Call, "Webex"},
    {"telemost.yandex.ru", true, Call, "Яндекс Телемост"},
    {"talk.kontur.ru", true, Call, "Контур.Толк"},
    {"sferum.ru", true, Call, "Сферум"},
    {"around.co", true, Call, "Around"},
    {"app.gather.town", true, Call, "Gather"},
    {"web.telegram.org", false, Messenger, "Telegram"},
    {"web.whatsapp.com", false, Messenger, "WhatsApp"},
    {"discord.com", false, Messenger, "Discord"},
    {"app.slack.com", false, Messenger, "Slack"},
    {"messenger.com", false, Messenger, "Messenger"},
    {"vk.com", false, Messenger, "VK"},
    {"mail.google.com", false, Messenger, "Google Meet"},
    {"chat.google.com", false, Messenger, "Google Chat"},
    {"chatgpt.com", false, NotCall, ""},
    {"chat.openai.com", false, NotCall, ""},
    {"claude.ai", false, NotCall, ""},
    {"gemini.google.com", false, NotCall, ""},
    {"copilot.microsoft.com", false, NotCall, ""},
    {"perplexity.ai", false, NotCall, ""},
    {"grok.com", false, NotCall, ""},
    {"chat.deepseek.com", false, NotCall, ""},
    {"translate.google.com", false, NotCall, ""},
    {"google.com", false, NotCall, ""},
    {"youtube.com", false, NotCall, ""},
    {QUORBEL_WEB_HOST, true, NotCall, ""},
}};

// Written once at start-up before other threads use the core; relaxed
// atomics keep later reads well-defined without costing anything.
std::atomic<bool> gSelfTestOn{false};

const SiteEntry* bestRow(std::string_view site) {
  const SiteEntry* best = nullptr;
  std::size_t bestLength = 0;
  for (const SiteEntry& row : kCatalogue) {
    if (!matches(site, row.host, row.subdomains)) continue;
    const std::size_t length = site == row.host ? site.size() : row.host.size();
    if (best == nullptr || length >= bestLength) {
      best = &row;
      bestLength = length;
    }
  }
  return best;
}

bool isHostCharacter(char32_t c) { return c == '-' || c == '.' || text::isAlphanumeric(c); }

bool labelsValid(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::span<const SiteEntry> siteCatalogue() { return kCatalogue; }

bool matches(std::string_view site, std::string_view host, bool subdomains) {
  if (site == host) return true;
  return subdomains && site.size() > host.size() && site.ends_with(host) &&
         site[site.size() - host.size() - 1] == '.';
}

std::optional<SiteKind> catalogKind(std::string_view site) {
  if (gSelfTestOn.load(std::memory_order_relaxed)) {
    if (site == kSelfTestCallHost) return Call;
    if (site == kSelfTestDictationHost) return NotCall;
  }
  const SiteEntry* row = bestRow(site);
  if (row == nullptr) return std::nullopt;
  return row->kind;
}

SiteKind siteKind(std::string_view site, Choice choice) {
  if (choice == Choice::Record) return Call;
  if (choice == Choice::Never) return NotCall;
  return catalogKind(site).value_or(Unknown);
}

std::optional<std::string_view> serviceName(std::string_view site) {
  const SiteEntry* row = bestRow(site);
  if (row == nullptr || row->service.empty()) return std::nullopt;
  return row->service;
}

std::optional<std::string> normalizeSite(std::string_view input) {
  std::string_view s = text::trim(input);
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
    s.remove_prefix(scheme + 3);
  }
  s = s.substr(0, s.find_first_of("/?#"));
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  s = s.substr(0, s.find(':'));
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);

  std::string host = text::toLower(s);
  if (host.starts_with("www.")) host.erase(0, 4);
  host = idn::toUnicode(host);

  for (std::size_t pos = 0; pos < host.size();) {
    if (!isHostCharacter(text::nextScalar(host, pos))) return std::nullopt;
  }
  if (!labelsValid(host)) return std::nullopt;
  return host;
}

std::string siteForTelemetry(std::optional<std::string_view> site) {
  if (!site) return "none";
  if (catalogKind(*site)) return std::string(*site);
  return "unknown-site";
}

std::string siteFingerprint(std::string_view site, std::string_view salt) {
  upload::Sha256Stream stream;
  stream.update(site);
  stream.update("\n");
  stream.update(salt);
  return std::move(stream).finish().substr(0, 16);
}

bool shouldAskSite(std::optional<std::string_view> site, Choice choice, uint32_t asks,
                   bool semi, bool suppress, double recordedSecs, double sinceLastAsk) {
  const bool recent = sinceLastAsk >= 0.0 && sinceLastAsk < 120.0;  // NaN: not recent
  if (!site) return false;
  if (asks > 2) return false;
  if (isDecided(choice)) return false;
  if (recent) return false;
  if (!semi && recordedSecs < 10.0) return false;
  if (catalogKind(*site)) return false;  // only unknown sites are asked about
  return !suppress;
}

std::string notCallHosts() {
  std::string out;
  for (const SiteEntry& row : kCatalogue) {
    if (row.kind != NotCall) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(row.host);
  }
  return out;
}

void enableSelfTestSites(bool on) { gSelfTestOn.store(on, std::memory_order_relaxed); }

bool selfTestSitesEnabled() { return gSelfTestOn.load(std::memory_order_relaxed); }

}  // namespace quorbel::core
