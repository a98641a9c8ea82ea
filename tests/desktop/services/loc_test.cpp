#include "desktop/services/loc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "desktop/services/app_language.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

const char* const kCodes[] = {"ru", "en", "ar", "cs", "de", "es", "fa", "fr", "he", "hi", "id",
                              "it", "ja", "ko", "nl", "pl", "pt", "th", "tr", "uk", "vi", "zh"};

// The English texts as the product writes them, kept apart from the table
// so that an edit of the table cannot pass unnoticed.
std::vector<std::pair<std::string, std::string>> golden() {
  const char* root = std::getenv("QUORBEL_SOURCE_DIR");
  const std::string text =
      test::readFile(std::string(root ? root : ".") + "/tests/desktop/services/loc_english_golden.tsv");
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string value = line.substr(tab + 1);
    if (auto web = value.find("{web}"); web != std::string::npos) value.replace(web, 5, QUORBEL_WEB_HOST);
    out.emplace_back(line.substr(0, tab), value);
  }
  return out;
}

std::vector<std::string> placeholders(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    out.push_back(text.substr(i, 2));
    ++i;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocTest, EveryTableHoldsExactlyTheSameKeys) {
  const auto english = golden();
  ASSERT_EQ(english.size(), 227u);
  std::set<std::string> keys;
  for (const auto& [k, v] : english) keys.insert(k);
  ASSERT_EQ(keys.size(), 227u);

  ASSERT_EQ(Loc::dicts().size(), 22u);
  for (const char* code : kCodes) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(Loc::dicts().count(code));
    std::set<std::string> got;
    for (const auto& [k, v] : Loc::dicts().at(code)) {
      got.insert(k);
      EXPECT_FALSE(v.empty()) << k;
    }
    EXPECT_EQ(got, keys);
  }
}

TEST(LocTest, EnglishIsAsWritten) {
  const auto& en = Loc::dicts().at("en");
  for (const auto& [key, text] : golden()) {
    ASSERT_TRUE(en.count(key)) << key;
    EXPECT_EQ(en.at(key), text) << key;
  }
  EXPECT_EQ(en.at("choice.askAppBody"),
            "Record this app? I will remember \"Always\" and \"Never\"; \"now\" applies to this "
            "recording only.");
}

TEST(LocTest, EveryLanguageCarriesTheEnglishPlaceholders) {
  const auto& en = Loc::dicts().at("en");
  int withPlaceholders = 0;
  for (const auto& [key, text] : en) {
    const auto want = placeholders(text);
    if (!want.empty()) ++withPlaceholders;
    for (const char* code : kCodes) {
      EXPECT_EQ(placeholders(Loc::dicts().at(code).at(key)), want) << code << " " << key;
    }
  }
  EXPECT_EQ(withPlaceholders, 29);  // nineteen with %@, ten with %d
  EXPECT_EQ(placeholders(en.at("menu.sendingOf")), (std::vector<std::string>{"%d", "%d"}));
}

// The hot keys are grabbed as Control and Alt with a letter on X11; every
// text that names one writes it the way this desktop does, in every language.
TEST(LocTest, HotKeysAreWrittenAsTheDesktopWritesThem) {
  struct Case {
    const char* key;
    const char* letter;
  };
  const Case cases[] = {{"menu.pauseHK", "P"}, {"menu.resumeHK", "P"}, {"settings.showIconHint", "I"}};
  for (const char* code : kCodes) {
    const std::string modifiers = std::string(code) == "de" ? "Strg+Alt+" : "Ctrl+Alt+";
    const auto& table = Loc::dicts().at(code);
    for (const auto& c : cases) {
      EXPECT_NE(table.at(c.key).find(modifiers + c.letter), std::string::npos) << code << " " << c.key;
    }
    EXPECT_EQ(Loc::format(table.at("hotkey.keys"), {std::string("R")}), modifiers + "R") << code;
  }
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `word` stands in `text` as a word of its own: no Latin letter glued
// on either side, while a script without spaces, a hyphen or an apostrophe
// ending ("Mac'te") still counts as a boundary.
bool hasWord(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && asciiLetter(text[at - 1]);
    const bool after = at + word.size() < text.size() && asciiLetter(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

TEST(LocTest, WordBoundaryFindsTheComputerNameInEveryScript) {
  struct Case {
    const char* text;
    bool found;
  };
  const Case cases[] = {{"saved on this Mac.", true},  {"このMacに保存", true},  {"bu Mac'te", true},
                        {"على هذا الـMac", true},      {"w tym Macu", false},   {"Macro", false},
                        {"iMac", false},               {"Mac", true}};
  for (const auto& c : cases) EXPECT_EQ(hasWord(c.text, "Mac"), c.found) << c.text;
}

// What a user of this desktop is told to do is what works here: one switch
// for assistive technologies and a restarted browser, no browser flags, and
// no places, keys or machine the desktop does not have.
TEST(LocTest, InstructionsFitThisDesktop) {
  // Modifier glyphs of another platform's keyboard; hot keys here read Ctrl+Alt.
  const char* const glyphs[] = {"\u2303", "\u2325", "\u2318"};  // ⌃ ⌥ ⌘
  // The other platform's computer, as the tables once named it; Czech and
  // Polish inflect it.
  const char* const computerNames[] = {"Mac", "Macu"};
  for (const char* code : kCodes) {
    for (const auto& [key, text] : Loc::dicts().at(code)) {
      EXPECT_EQ(text.find("--force-renderer-accessibility"), std::string::npos) << code << " " << key;
      for (const char* glyph : glyphs) EXPECT_EQ(text.find(glyph), std::string::npos) << code << " " << key;
      for (const char* name : computerNames) EXPECT_FALSE(hasWord(text, name)) << code << " " << key << ": " << name;
    }
  }

  for (const auto& [key, text] : Loc::dicts().at("en")) {
    EXPECT_EQ(text.find("menu bar"), std::string::npos) << key;
    EXPECT_EQ(text.find("menubar"), std::string::npos) << key;
  }
}

TEST(LocTest, EffectiveLanguageAndFallbacks) {
  struct Case {
    const char* setting;
    const char* system;
    const char* want;
  } cases[] = {
      {"de", "fr", "de"}, {"", "de", "de"}, {"", "sv", "en"},      {"xx", "fr", "fr"},
      {"xx", "sv", "en"}, {"", "", "en"},   {"DE", "ja", "ja"},    {"uk", "", "uk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Loc::effective(c.setting, c.system), c.want) << c.setting << "/" << c.system;
  }
  EXPECT_EQ(Loc::lookup("menu.quit", "de"), Loc::dicts().at("de").at("menu.quit"));
  EXPECT_EQ(Loc::lookup("menu.quit", "sv"), "Quit");
  EXPECT_EQ(Loc::lookup("no.such.key", "de"), "no.such.key");
}

TEST(LocTest, FormatFillsPlaceholdersInOrder) {
  EXPECT_EQ(Loc::format("Sending %d of %d", {std::int64_t{2}, std::int64_t{5}}), "Sending 2 of 5");
  EXPECT_EQ(Loc::format("%@ · %d", {std::int64_t{3}, std::string("Zoom")}), "Zoom · 3");
  EXPECT_EQ(Loc::format("100%% %@", {std::string("done")}), "100% done");
  EXPECT_EQ(Loc::format("left %@", {}), "left %@");
  EXPECT_EQ(Loc::format("%@", {std::string("%d")}), "%d");
}

TEST(AppLanguageTest, CasesRawValuesAndNames) {
  const auto& all = allAppLanguages();
  ASSERT_EQ(all.size(), 23u);
  EXPECT_EQ(all.front(), AppLanguage::system);
  std::vector<std::string> raws;
  for (auto l : all) raws.push_back(rawValue(l));
  EXPECT_TRUE(std::is_sorted(raws.begin(), raws.end()));
  for (const char* code : kCodes) {
    EXPECT_NE(std::find(raws.begin(), raws.end(), code), raws.end()) << code;
  }

  struct Case {
    const char* raw;
    std::optional<AppLanguage> want;
  } cases[] = {{"", AppLanguage::system}, {"uk", AppLanguage::uk}, {"EN", std::nullopt},
               {"en", AppLanguage::en},   {"en ", std::nullopt},  {"sv", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(appLanguageFromRaw(c.raw), c.want) << c.raw;
  EXPECT_EQ(displayName(AppLanguage::uk), "Українська");
  EXPECT_EQ(displayName(AppLanguage::system), "Системный");
  EXPECT_EQ(displayName(AppLanguage::zh), "中文");
}

}  // namespace
}  // namespace quorbel
