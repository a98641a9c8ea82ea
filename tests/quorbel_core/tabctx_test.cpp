#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "marker_tables.h"
#include "tabctx.h"
#include "text.h"

namespace quorbel::core {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream stream(s);
  for (std::string item; std::getline(stream, item, sep);) out.push_back(item);
  return out;
}

const char* kSafariLanguages =
    "ar ca cs da de el en en_AU en_GB es es_419 es_US fi fr fr_CA he hi hr hu id it ja ko ms nl "
    "no pl pt pt_PT ro ru sk sl sv th tr uk vi zh_CN zh_HK zh_TW";
const char* kChromiumLanguages =
    "af am ar as az be bg bn bs ca cs cy da de el en en-GB es es-419 et eu fa fi fil fr fr-CA gl "
    "gu hi hr hu hy id is it iw ja ka kk km kn ko ky lo lt lv mk ml mn mr ms my ne nl no or pa pl "
    "pt-BR pt-PT ro ru si sk sl sq sr sr-Latn sv sw ta te th tr uk ur uz vi zh-CN zh-HK zh-TW zu";

std::set<std::string> expectedKeys(const std::string& browser, const char* languages,
                                   const std::vector<std::string>& purposes) {
  std::set<std::string> keys;
  for (const auto& language : split(languages, ' ')) {
    for (const auto& purpose : purposes) keys.insert(browser + ":" + language + ":" + purpose);
  }
  return keys;
}

template <typename Rows>
std::set<std::string> keysOf(const Rows& rows) {
  std::set<std::string> keys;
  for (const auto& row : rows) EXPECT_TRUE(keys.insert(row.key).second) << "duplicate " << row.key;
  return keys;
}

TEST(MarkerTables, EveryBrowserLanguageAndPurposeHasOneRow) {
  EXPECT_EQ(tabIndicatorTable().rows().size(), 82u);
  EXPECT_EQ(captureButtonsTable().rows().size(), 246u);
  EXPECT_EQ(titlePhrasesTable().rows().size(), 329u);

  EXPECT_EQ(keysOf(tabIndicatorTable().rows()),
            expectedKeys("safari", kSafariLanguages, {"this_tab", "this_tab_muted"}));
  EXPECT_EQ(keysOf(captureButtonsTable().rows()),
            expectedKeys("safari", kSafariLanguages,
                         {"cam_mic", "cam_mic_muted", "mic", "mic_muted", "screen",
                          "screen_paused"}));
  auto phraseKeys = expectedKeys("chromium", kChromiumLanguages,
                                 {"cam_mic", "mic", "screen_share", "tab_share"});
  phraseKeys.insert("edge:ru:mic");
  EXPECT_EQ(keysOf(titlePhrasesTable().rows()), phraseKeys);

  for (const auto* table : {&tabIndicatorTable(), &captureButtonsTable()}) {
    for (const auto& row : table->rows()) {
      EXPECT_FALSE(text::trim(cleanLabel(row.text)).empty()) << row.key;
    }
  }
}

TEST(MarkerTables, PhrasesOnlyDecideBySuffix) {
  std::map<std::string, int> prefixes;
  for (const auto& row : titlePhrasesTable().rows()) {
    ++prefixes[row.prefix];
    EXPECT_NE(text::scalarCount(cleanLabel(row.prefix)), 2u) << row.key;
    EXPECT_GE(text::scalarCount(cleanLabel(row.suffix)), 8u) << row.key;
  }
  EXPECT_EQ(prefixes, (std::map<std::string, int>{{"", 323}, {"„", 4}, {"\u202B", 2}}));
}

TEST(MarkerTables, TellingRowsAsTheBrowsersShowThem) {
  std::map<std::string, std::pair<std::string, std::string>> all;
  for (const auto& row : tabIndicatorTable().rows()) all[row.key] = {"", row.text};
  for (const auto& row : captureButtonsTable().rows()) all[row.key] = {"", row.text};
  for (const auto& row : titlePhrasesTable().rows()) all[row.key] = {row.prefix, row.suffix};

  const std::map<std::string, std::pair<std::string, std::string>> telling = {
      {"safari:en:this_tab", {"", "Mute This Tab"}},
      {"safari:en:this_tab_muted", {"", "Unmute This Tab"}},
      {"safari:en:cam_mic", {"", "Mute media capture"}},
      {"safari:en:mic_muted", {"", "Unmute microphone"}},
      {"safari:en:screen_paused", {"", "Resume screen sharing"}},
      {"safari:ru:mic", {"", "Выключить микрофон"}},
      {"chromium:en:mic", {"", " - Microphone recording"}},
      {"chromium:en:cam_mic", {"", " - Camera and microphone recording"}},
      {"chromium:en-GB:tab_share", {"", " \u2013 Tab content shared"}},
      {"chromium:ru:mic", {"", ", включена запись с микрофона"}},
      {"chromium:de:mic", {"", "\u00A0\u2013 Mikrofon zeichnet auf"}},
      {"chromium:lt:mic", {"„", "“ – mikrofono įrašymas"}},
      {"chromium:ar:mic", {"\u202B", " - يتم التسجيل من الميكروفون."}},
      {"edge:ru:mic", {"", " — запись с микрофона"}},
  };
  for (const auto& [key, texts] : telling) {
    ASSERT_TRUE(all.contains(key)) << key;
    EXPECT_EQ(all[key], texts) << key;
  }
}

TEST(MarkerTables, ParserReadsFieldsAndEscapes) {
  const auto lines = parseTableText(
      "# comment\n\nk1\t\\u{A0}x\\\\y\nk2\t\t suffix \nk3\t\\u{202B}\tz");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"k1", "\u00A0x\\y"}));
  EXPECT_EQ(lines[1], (std::vector<std::string>{"k2", "", " suffix "}));
  EXPECT_EQ(lines[2], (std::vector<std::string>{"k3", "\u202B", "z"}));
}

TEST(CleanLabel, DropsFormattingAndUnifiesSpaces) {
  EXPECT_EQ(cleanLabel("a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff"), "abcdef");
  EXPECT_EQ(cleanLabel("\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee"), "abcde");
  EXPECT_EQ(cleanLabel("\u2066a\u2067b\u2068c\u2069"), "abc");
  EXPECT_EQ(cleanLabel("a\u00A0b\u2007c\u2009d\u202Fe"), "a b c d e");
  // Word joiner and byte-order mark stay; so do other spaces.
  EXPECT_EQ(cleanLabel("a\u2060b\uFEFFc\u2002d"), "a\u2060b\uFEFFc\u2002d");
  EXPECT_EQ(cleanLabel("\xE2\x80"), "\xE2\x80");  // a cut-off sequence is kept as it is
}

struct MarkerCase {
  const char* label;
  bool marked;
};

TEST(HasMarker, RecognisesEachBrowsersMarking) {
  const MarkerCase cases[] = {
      // Chromium title phrases: case-sensitive, untrimmed.
      {"Weekly sync - Microphone recording", true},
      {"Weekly sync - Camera and microphone recording", true},
      {"Weekly sync - microphone recording", false},
      {"Weekly sync - Microphone", false},
      {"Weekly sync \u2013 Tab content shared", true},
      {"Weekly sync, включена запись с микрофона", true},
      {"Weekly sync — запись с микрофона", true},
      // No-break space in the table; the browser may show either space.
      {"Besprechung\u00A0\u2013 Mikrofon zeichnet auf", true},
      {"Besprechung \u2013 Mikrofon zeichnet auf", true},
      {"Besprechung\u202F\u2013 Mikrofon zeichnet auf", true},
      {"Besprechung - Mikrofon zeichnet auf", false},  // hyphen, not en dash
      // The Lithuanian opening quote is one character: the suffix decides.
      {"„Susitikimas“ – mikrofono įrašymas", true},
      {"Susitikimas“ – mikrofono įrašymas", true},
      // Right-to-left embedding and marks around the Arabic title.
      {"\u202Bاجتماع - يتم التسجيل من الميكروفون.\u202C", true},
      {"اجتماع\u200F - يتم التسجيل من الميكروفون.", true},
      // Safari capture buttons: whole label, any case, blanks around.
      {"Meeting\x1FMute microphone", true},
      {"Meeting\x1F  MUTE MICROPHONE \t", true},
      {"Meeting\x1F\u200EUnmute Microphone\u202C", true},
      {"Meeting\x1F" "Close Tab\x1FResume screen sharing", true},
      {"Meeting\x1F\u0412\u044B\u043A\u043B\u044E\u0447\u0438\u0442\u044C \u043C\u0438\u043A\u0440\u043E\u0444\u043E\u043D", true},
      {"Meeting\x1FMute microphone now", false},
      {"Mute microphone", false},  // a title is not a button
      {"Meeting\x1FMute This Tab", false},
      // Safari's indicator: only after U+001E, only the indicator table.
      {"Meeting\x1EMute This Tab", true},
      {"Meeting\x1E  unmute this tab ", true},
      {"Meeting\x1F" "Close Tab\x1EMute This Tab", true},
      {"Meeting\x1EWeekly sync - Microphone recording", false},
      {"Meeting\x1EMute microphone", false},
      {"Meeting\x1E\x1FMute microphone", false},
      {"Meeting\x1EMute This Tab\x1EMore", false},
      {"", false},
      {"\x1F\x1E", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasMarker(c.label), c.marked) << c.label;
}

TEST(LabelIn, FoldsBothSides) {
  EXPECT_TRUE(labelIn(" mute MEDIA capture ", captureButtonsTable()));
  EXPECT_TRUE(labelIn("\u00A0Mute This Tab\u2009", tabIndicatorTable()));
  EXPECT_FALSE(labelIn("Mute", captureButtonsTable()));
  EXPECT_FALSE(labelIn("", tabIndicatorTable()));
}

TEST(BrowserReadText, NumbersOnlyNonEmptyLines) {
  auto read = browserReadFromText("\nfirst\n\n\nsecond\nthird\n", 1, "meet.google.com/x", true);
  ASSERT_EQ(read.tabs.size(), 3u);
  EXPECT_EQ(read.tabs[0].title, "first");
  EXPECT_EQ(read.tabs[1].title, "second");
  EXPECT_TRUE(read.tabs[1].selected);
  EXPECT_FALSE(read.tabs[0].selected || read.tabs[2].selected);
  EXPECT_EQ(read.address, "meet.google.com/x");
  EXPECT_TRUE(read.addressFocused);

  for (int32_t selected : {-1, 3, INT32_MIN, INT32_MAX}) {
    read = browserReadFromText("a\nb\nc", selected, std::nullopt, false);
    ASSERT_EQ(read.tabs.size(), 3u);
    for (const auto& tab : read.tabs) EXPECT_FALSE(tab.selected) << selected;
    EXPECT_EQ(read.address, std::nullopt);
  }
  EXPECT_TRUE(browserReadFromText("", 0, std::nullopt, false).tabs.empty());
  EXPECT_TRUE(browserReadFromText("\n\n", 0, std::nullopt, false).tabs.empty());
}

struct ResolveCase {
  const char* name;
  const char* tabs;
  int32_t selected;
  std::optional<std::string_view> address;
  bool focused;
  std::optional<SiteObs> obs;
};

TEST(Resolve, SiteOnlyFromTheMarkedSelectedTab) {
  const char* marked = "Sync - Microphone recording";
  const std::string markedFirst = std::string(marked) + "\nMail";
  const std::string markedSecond = std::string("Mail\n") + marked;
  const ResolveCase cases[] = {
      {"marked and selected", markedFirst.c_str(), 0, "https://meet.google.com/abc-defg",
       false, SiteObs{"meet.google.com", TabSource::Marker}},
      {"address focused", markedFirst.c_str(), 0, "https://meet.google.com/abc", true,
       SiteObs{std::nullopt, TabSource::Title}},
      {"no address", markedFirst.c_str(), 0, std::nullopt, false,
       SiteObs{std::nullopt, TabSource::Title}},
      {"address without host", markedFirst.c_str(), 0, "about:blank", false,
       SiteObs{std::nullopt, TabSource::Title}},
      {"marked tab not selected", markedSecond.c_str(), 0, "https://meet.google.com/abc", false,
       SiteObs{std::nullopt, TabSource::Title}},
      {"nothing selected", markedSecond.c_str(), -1, "https://meet.google.com/abc", false,
       SiteObs{std::nullopt, TabSource::Title}},
      {"no marker, selected", "Mail\nNews", 1, "https://news.example.org", false,
       SiteObs{std::nullopt, TabSource::ActiveTab}},
      {"no marker, nothing selected", "Mail\nNews", -1, "https://news.example.org", false,
       std::nullopt},
      {"no tabs", "", 0, "https://meet.google.com", false, std::nullopt},
      {"safari buttons", "Mail\nCall\x1FMute microphone", 1, "whereby.com/room", false,
       SiteObs{"whereby.com", TabSource::Marker}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(browserReadFromText(c.tabs, c.selected, c.address, c.focused)), c.obs)
        << c.name;
  }
}

TEST(Resolve, FirstSelectedTabCounts) {
  BrowserRead read;
  read.tabs = {{"Mail", true}, {"Sync - Microphone recording", true}};
  read.address = "meet.google.com";
  EXPECT_EQ(resolve(read), (SiteObs{std::nullopt, TabSource::Title}));
}

}  // namespace
}  // namespace quorbel::core
