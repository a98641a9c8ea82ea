#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "sites.h"

namespace quorbel::core {
namespace {

// Self-test sites are process-wide; every test leaves them off.
class SelfTestSites : public ::testing::Test {
 protected:
  void TearDown() override { enableSelfTestSites(false); }
};

struct SiteKindCase {
  const char* site;
  std::optional<SiteKind> kind;
  std::optional<std::string> service;
};

TEST(SiteCatalogue, BestMatchDecidesKindAndService) {
  const SiteKindCase cases[] = {
      {"meet.google.com", SiteKind::Call, "Google Meet"},
      {"a.b.meet.google.com", SiteKind::Call, "Google Meet"},
      {"xmeet.google.com", std::nullopt, std::nullopt},  // no dot before the host
      {"teams.microsoft.com", SiteKind::Call, "Microsoft Teams"},
      {"teams.live.com", SiteKind::Call, "Microsoft Teams"},
      {"teams.cloud.microsoft", SiteKind::Call, "Microsoft Teams"},
      {"us02web.zoom.us", SiteKind::Call, "Zoom"},
      {"telemost.yandex.ru", SiteKind::Call, "Яндекс Телемост"},
      {"talk.kontur.ru", SiteKind::Call, "Контур.Толк"},
      {"web.telegram.org", SiteKind::Messenger, "Telegram"},
      {"k.web.telegram.org", std::nullopt, std::nullopt},  // messengers take no subdomains
      {"mail.google.com", SiteKind::Messenger, "Google Meet"},
      {"chat.google.com", SiteKind::Messenger, "Google Chat"},
      {"google.com", SiteKind::NotCall, std::nullopt},
      {"news.google.com", std::nullopt, std::nullopt},
      {"gemini.google.com", SiteKind::NotCall, std::nullopt},
      {"chatgpt.com", SiteKind::NotCall, std::nullopt},
      {"chat.openai.com", SiteKind::NotCall, std::nullopt},
      {"youtube.com", SiteKind::NotCall, std::nullopt},
      {QUORBEL_WEB_HOST, SiteKind::NotCall, std::nullopt},
      {"app." QUORBEL_WEB_HOST, SiteKind::NotCall, std::nullopt},
      {"a.b.app." QUORBEL_WEB_HOST, SiteKind::NotCall, std::nullopt},
      // Matching is byte-exact: callers normalise first.
      {"Meet.Google.com", std::nullopt, std::nullopt},
      {"meet.google.com.", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"com", std::nullopt, std::nullopt},
      {"example.org", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalogKind(c.site), c.kind) << c.site;
    const auto service = serviceName(c.site);
    EXPECT_EQ(service ? std::optional<std::string>(std::string(*service)) : std::nullopt,
              c.service)
        << c.site;
  }
}

TEST(SiteCatalogue, RowsAreWellFormed) {
  const auto rows = siteCatalogue();
  ASSERT_EQ(rows.size(), 33u);
  std::set<std::string_view> hosts;
  for (const auto& row : rows) {
    EXPECT_TRUE(hosts.insert(row.host).second) << "duplicate host " << row.host;
    // Every host must survive normalisation unchanged, or it could never match.
    EXPECT_EQ(normalizeSite(row.host), std::string(row.host));
  }
  EXPECT_EQ(rows.back().host, QUORBEL_WEB_HOST);
  EXPECT_TRUE(rows.back().subdomains);
}

TEST(SiteCatalogue, NotCallListInTableOrder) {
  EXPECT_EQ(notCallHosts(),
            "chatgpt.com\nchat.openai.com\nclaude.ai\ngemini.google.com\n"
            "copilot.microsoft.com\nperplexity.ai\ngrok.com\nchat.deepseek.com\n"
            "translate.google.com\ngoogle.com\nyoutube.com\n" QUORBEL_WEB_HOST);
}

TEST(SiteCatalogue, MatchesExactOrBelowWhenAllowed) {
  struct Case {
    const char* site;
    const char* host;
    bool subdomains;
    bool match;
  } const cases[] = {
      {"a.com", "a.com", false, true},
      {"a.com", "a.com", true, true},
      {"x.a.com", "a.com", true, true},
      {"x.a.com", "a.com", false, false},
      {"xa.com", "a.com", true, false},
      {".a.com", "a.com", true, true},
      {"a.com", "x.a.com", true, false},
      {"A.com", "a.com", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.site, c.host, c.subdomains), c.match) << c.site << " vs " << c.host;
  }
}

TEST_F(SelfTestSites, ExistOnlyWhileSwitchedOn) {
  EXPECT_EQ(catalogKind(kSelfTestCallHost), std::nullopt);
  EXPECT_EQ(catalogKind(kSelfTestDictationHost), std::nullopt);
  enableSelfTestSites(true);
  EXPECT_EQ(catalogKind(kSelfTestCallHost), SiteKind::Call);
  EXPECT_EQ(catalogKind(kSelfTestDictationHost), SiteKind::NotCall);
  EXPECT_EQ(siteKind(kSelfTestCallHost, Choice::None), SiteKind::Call);
  // Exact match only, and never a service name or a telemetry name.
  EXPECT_EQ(catalogKind(std::string("x.") + std::string(kSelfTestCallHost)), std::nullopt);
  EXPECT_EQ(serviceName(kSelfTestCallHost), std::nullopt);
  EXPECT_EQ(notCallHosts().find("localhost"), std::string::npos);
  // The self-test hosts survive normalisation, so a browser can reach them.
  EXPECT_EQ(normalizeSite(std::string("http://") + std::string(kSelfTestCallHost) + ":8080/"),
            std::string(kSelfTestCallHost));
  enableSelfTestSites(false);
  EXPECT_EQ(catalogKind(kSelfTestCallHost), std::nullopt);
}

TEST(SiteKindWithChoice, ChoiceThenCatalogue) {
  EXPECT_EQ(siteKind("example.org", Choice::Record), SiteKind::Call);
  EXPECT_EQ(siteKind("meet.google.com", Choice::Never), SiteKind::NotCall);
  EXPECT_EQ(siteKind("meet.google.com", Choice::None), SiteKind::Call);
  EXPECT_EQ(siteKind("web.telegram.org", Choice::None), SiteKind::Messenger);
  EXPECT_EQ(siteKind("example.org", Choice::None), SiteKind::Unknown);
}

TEST(SiteForTelemetry, UnknownHostsNeverLeaveByName) {
  EXPECT_EQ(siteForTelemetry(std::nullopt), "none");
  EXPECT_EQ(siteForTelemetry("meet.google.com"), "meet.google.com");
  EXPECT_EQ(siteForTelemetry("chatgpt.com"), "chatgpt.com");
  EXPECT_EQ(siteForTelemetry("secret-project.example.org"), "unknown-site");
  EXPECT_EQ(siteForTelemetry(""), "unknown-site");
}

TEST(SiteFingerprint, SixteenHexDigitsOfSaltedDigest) {
  // SHA-256("example.org\nsalt") begins with these eight bytes.
  const std::string fp = siteFingerprint("example.org", "salt");
  EXPECT_EQ(fp, "c7c95dca71fe2431");
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(siteFingerprint("example.org", "pepper"), fp);
  EXPECT_NE(siteFingerprint("Example.org", "salt"), fp);
  EXPECT_EQ(siteFingerprint("example.org", "salt"), fp);
  // The separator keeps site and salt apart.
  EXPECT_NE(siteFingerprint("ab", "c"), siteFingerprint("a", "bc"));
  EXPECT_EQ(siteFingerprint("", ""), "01ba4719c80b6fe9");  // SHA-256("\n")
}

TEST(ShouldAskSite, Boundaries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<std::string_view> site;
    Choice choice;
    uint32_t asks;
    bool semi;
    bool suppress;
    double recorded;
    double since;
    bool ask;
  } const cases[] = {
      {"example.org", Choice::None, 0, true, false, 0.0, -1.0, true},
      {std::nullopt, Choice::None, 0, true, false, 0.0, -1.0, false},
      {"example.org", Choice::None, 2, true, false, 0.0, -1.0, true},
      {"example.org", Choice::None, 3, true, false, 0.0, -1.0, false},
      {"example.org", Choice::None, 0xFFFFFFFFu, true, false, 0.0, -1.0, false},
      {"example.org", Choice::Record, 0, true, false, 0.0, -1.0, false},
      {"example.org", Choice::Never, 0, true, false, 0.0, -1.0, false},
      {"example.org", Choice::None, 0, true, false, 0.0, 0.0, false},
      {"example.org", Choice::None, 0, true, false, 0.0, 119.9, false},
      {"example.org", Choice::None, 0, true, false, 0.0, 120.0, true},
      {"example.org", Choice::None, 0, true, false, 0.0, nan, true},
      {"example.org", Choice::None, 0, false, false, 9.99, -1.0, false},
      {"example.org", Choice::None, 0, false, false, 10.0, -1.0, true},
      {"example.org", Choice::None, 0, true, true, 0.0, -1.0, false},
      {"meet.google.com", Choice::None, 0, true, false, 0.0, -1.0, false},
      {"chatgpt.com", Choice::None, 0, true, false, 0.0, -1.0, false},
      {"Meet.Google.com", Choice::None, 0, true, false, 0.0, -1.0, true},  // matched as given
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldAskSite(c.site, c.choice, c.asks, c.semi, c.suppress, c.recorded, c.since),
              c.ask)
        << (c.site ? std::string(*c.site) : "(none)") << " choice "
        << static_cast<int>(c.choice) << " asks " << c.asks << " semi " << c.semi
        << " suppress " << c.suppress << " recorded " << c.recorded << " since " << c.since;
  }
}

}  // namespace
}  // namespace quorbel::core
