#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "desktop/services/telemetry.h"

namespace quorbel {
namespace {

using nlohmann::json;

const std::string kHidden = "[скрыто]";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string run(int n) {
  std::string out;
  const std::string alphabet = "aB3_-xY9";
  for (int i = 0; i < n; ++i) out += alphabet[static_cast<std::size_t>(i) % alphabet.size()];
  return out;
}

int clusters(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  it->setText(u);
  int n = 0;
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) ++n;
  return n;
}

std::string home() {
  std::string h = std::getenv("HOME") ? std::getenv("HOME") : "";
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

TEST(TelemetryScrubTest, MasksTokenLikeTextAndTheHomeFolder) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"run " + run(39) + " end", "run " + run(39) + " end"},
      {"run " + run(40) + " end", "run " + kHidden + " end"},
      {run(20) + "." + run(20), run(20) + "." + run(20)},
      {run(20) + " " + run(20), run(20) + " " + run(20)},
      {"Bearer abcdefg", "Bearer abcdefg"},
      {"Authorization: bEaReR abcdefgh", "Authorization: " + kHidden},
      {"bearer\t  abc.def=gh", kHidden},
      {"token " + jwt + " used", "token " + kHidden + " used"},
      {"eyJshort.abc", "eyJshort.abc"},
      {"two-segment eyJ0123456789a.b", "two-segment " + kHidden},
      {home() + "/Library/Logs/x.log", "~/Library/Logs/x.log"},
      {"cannot open " + home() + "/a and " + home() + "/b", "cannot open ~/a and ~/b"},
      {"no secrets here", "no secrets here"},
      // Secrets quoted inside an error text.
      {R"(HTTP 400: {"email":"anna@example.org","password":"hunter2"})",
       R"(HTTP 400: {"email":")" + kHidden + R"(","password":")" + kHidden + R"("})"},
      {"grant_type=password&password=s3cret&client=app",
       "grant_type=password&password=" + kHidden + "&client=app"},
      {"PUT https://store.example/bucket/part?X-Amz-Signature=abc&X-Amz-Credential=AKIA failed",
       "PUT https://store.example/bucket/part?" + kHidden + " failed"},
      {"mail to ivan.petrov+calls@mail.example.ru bounced", "mail to " + kHidden + " bounced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Telemetry::sanitize(c.in, 500), c.out);
  }
}

TEST(TelemetryScrubTest, CutsOnUserPerceivedCharacters) {
  const std::string family = "👩‍👩‍👧‍👦";  // one cluster, seven code points
  const std::string eAcute = "e\xCC\x81";       // e + combining acute
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"exactly the limit stays", repeat("x.", 250), 500, repeat("x.", 250)},
      {"one over is cut", repeat("x.", 250) + "y", 500, repeat("x.", 250) + "…"},
      {"emoji families count once", repeat(family, 4), 3, repeat(family, 3) + "…"},
      {"emoji families at the limit stay", repeat(family, 3), 3, repeat(family, 3)},
      {"combining marks stay with their letter", repeat(eAcute, 5), 2, repeat(eAcute, 2) + "…"},
      {"cyrillic counts letters, not bytes", repeat("ж", 300), 300, repeat("ж", 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Telemetry::sanitize(c.in, c.limit);
    EXPECT_EQ(out, c.out);
    EXPECT_LE(clusters(out), static_cast<int>(c.limit) + 1);
  }
}

TEST(TelemetryScrubTest, ScrubbingTwiceChangesNothing) {
  const std::string inputs[] = {
      repeat("y ", 300),
      repeat("слово ", 100),
      "Bearer " + run(60) + " " + repeat("z-", 200),
      R"({"token":"abc","password":12345} at https://h.example/p?sig=1 from a@b.example)",
      home() + "/x " + run(45),
  };
  for (const auto& in : inputs) {
    for (std::size_t limit : {500u, 300u, 200u}) {
      const std::string once = Telemetry::sanitize(in, limit);
      EXPECT_EQ(Telemetry::sanitize(once, limit), once) << in.substr(0, 40) << " @" << limit;
    }
  }
}

TEST(TelemetryScrubTest, RedactBlanksSecretKeysAtAnyDepth) {
  const json in = {
      {"Password", 1234},
      {"API_KEY", "k"},
      {"access-token", "stays: hyphenated is not a secret name"},
      {"user_token", "stays too"},
      {"count", 7},
      {"flag", true},
      {"nested", {{"list", json::array({json{{"token", "t"}}, "plain", 3})}}},
      {"text", repeat("q ", 300)},
  };
  const json out = Telemetry::redact(in);
  EXPECT_EQ(out["Password"], kHidden);
  EXPECT_EQ(out["API_KEY"], kHidden);
  EXPECT_EQ(out["access-token"], in["access-token"]);
  EXPECT_EQ(out["user_token"], in["user_token"]);
  EXPECT_EQ(out["count"], 7);
  EXPECT_EQ(out["flag"], true);
  EXPECT_EQ(out["nested"]["list"][0]["token"], kHidden);
  EXPECT_EQ(out["nested"]["list"][1], "plain");
  EXPECT_EQ(out["nested"]["list"][2], 3);
  EXPECT_EQ(out["text"], repeat("q ", 250) + "…");
}

TEST(TelemetryScrubTest, EventHookScrubsEveryPartItKnowsAndDropsNothing) {
  const json event = {
      {"event_id", "e"},
      {"tags", {{"op", "x"}, {"password", "tags are left alone"}}},
      {"extra", {{"refresh_token", "r"}}},
      {"request", {{"headers", {{"Authorization", "Bearer abcdefghijk"}, {"Accept", "*/*"}}}}},
      {"contexts", {{"app", {{"secret", "s"}, {"path", home() + "/x"}}}}},
      {"message", {{"message", "template %s"}, {"params", {"p"}}, {"formatted", repeat("m ", 255)}}},
      {"breadcrumbs", {{"values", json::array({json{{"message", "at " + home()}, {"data", {{"cookie", "c"}}}}})}}},
  };
  const json out = Telemetry::scrubEvent(event);
  EXPECT_EQ(out["tags"], event["tags"]);
  EXPECT_EQ(out["extra"]["refresh_token"], kHidden);
  EXPECT_EQ(out["request"]["headers"]["Authorization"], kHidden);
  EXPECT_EQ(out["request"]["headers"]["Accept"], "*/*");
  EXPECT_EQ(out["contexts"]["app"]["secret"], kHidden);
  EXPECT_EQ(out["contexts"]["app"]["path"], "~/x");
  EXPECT_EQ(out["message"], (json{{"formatted", repeat("m ", 250) + "…"}}));
  EXPECT_EQ(out["breadcrumbs"]["values"][0]["message"], "at ~");
  EXPECT_EQ(out["breadcrumbs"]["values"][0]["data"]["cookie"], kHidden);
  EXPECT_EQ(Telemetry::scrubEvent(out), out);

  const json bare = {{"event_id", "e"}, {"level", "info"}};
  EXPECT_EQ(Telemetry::scrubEvent(bare), bare);
}

}  // namespace
}  // namespace quorbel
