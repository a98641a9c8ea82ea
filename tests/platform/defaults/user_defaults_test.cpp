#include "platform/defaults/memory_defaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorbel::platform {
namespace {

TEST(UserDefaultsTest, EachReaderAnswersOnlyForItsOwnKind) {
  MemoryDefaults d;
  d.setBool("flag", true);
  d.setInteger("count", 1);
  d.setDouble("ratio", 0.5);
  d.setString("name", "1");
  d.setData("blob", {0x00, 0xff, 0x10});
  d.setValue("list", nlohmann::json::array({1, "two", false}));
  d.setValue("dict", nlohmann::json{{"a", 1}});

  struct Row {
    const char* key;
    bool isBool, isInt, isDouble, isString, isData, isArray, isDict;
  };
  const Row rows[] = {
      {"flag", true, false, false, false, false, false, false},
      {"count", false, true, true, false, false, false, false},  // integers widen to double
      {"ratio", false, false, true, false, false, false, false},
      {"name", false, false, false, true, false, false, false},
      {"blob", false, false, false, false, true, false, false},
      {"list", false, false, false, false, false, true, false},
      {"dict", false, false, false, false, false, false, true},
      {"absent", false, false, false, false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(d.boolFor(r.key).has_value(), r.isBool);
    EXPECT_EQ(d.integerFor(r.key).has_value(), r.isInt);
    EXPECT_EQ(d.doubleFor(r.key).has_value(), r.isDouble);
    EXPECT_EQ(d.stringFor(r.key).has_value(), r.isString);
    EXPECT_EQ(d.dataFor(r.key).has_value(), r.isData);
    EXPECT_EQ(d.arrayFor(r.key).has_value(), r.isArray);
    EXPECT_EQ(d.dictionaryFor(r.key).has_value(), r.isDict);
  }
  EXPECT_EQ(*d.boolFor("flag"), true);
  EXPECT_EQ(*d.integerFor("count"), 1);
  EXPECT_EQ(*d.dataFor("blob"), (Data{0x00, 0xff, 0x10}));
  EXPECT_FALSE(d.contains("absent"));
}

TEST(UserDefaultsTest, FalseAndZeroAreValuesNotAbsence) {
  MemoryDefaults d;
  d.setBool("off", false);
  d.setInteger("zero", 0);
  d.setString("empty", "");
  EXPECT_EQ(d.boolFor("off"), std::optional<bool>(false));
  EXPECT_EQ(d.integerFor("zero"), std::optional<std::int64_t>(0));
  EXPECT_EQ(d.stringFor("empty"), std::optional<std::string>(""));
  d.remove("off");
  EXPECT_FALSE(d.contains("off"));
}

TEST(UserDefaultsTest, UnstorableValuesAreRefusedWithoutThrowing) {
  MemoryDefaults d;
  d.setDouble("nan", 1.5);
  EXPECT_NO_THROW(d.setValue("null", nullptr));
  EXPECT_NO_THROW(d.setValue("nested", nlohmann::json::array({1, nullptr})));
  EXPECT_NO_THROW(d.setDouble("nan", std::nan("")));
  EXPECT_NO_THROW(d.setDouble("nan", INFINITY));
  EXPECT_FALSE(d.contains("null"));
  EXPECT_FALSE(d.contains("nested"));
  EXPECT_EQ(d.doubleFor("nan"), 1.5) << "the key keeps what it held";
}

TEST(UserDefaultsTest, TextIsStoredAsValidUtf8) {
  MemoryDefaults d;
  struct Case {
    std::string given;
    std::string stored;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\u043c\u0438\u043a\u0440\u043e\u0444\u043e\u043d", "\u043c\u0438\u043a\u0440\u043e\u0444\u043e\u043d"},
      {"\xff\xfe ok", "\uFFFD\uFFFD ok"},
      {"cut \xd0", "cut \uFFFD"},                 // a sequence cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},               // an overlong slash
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},   // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // an emoji stays
  };
  for (const auto& c : cases) {
    d.setString("k", c.given);
    EXPECT_EQ(d.stringFor("k"), c.stored) << c.given;
  }
  d.setValue("dict", nlohmann::json{{"name\xff", nlohmann::json::array({"a\xfe"})}});
  EXPECT_EQ(d.dictionaryFor("dict"),
            (nlohmann::json{{"name\uFFFD", nlohmann::json::array({"a\uFFFD"})}}));
}

TEST(UserDefaultsTest, DataRoundTripsAtEveryLength) {
  MemoryDefaults d;
  for (std::size_t n = 0; n < 8; ++n) {
    Data bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(250 + i));
    d.setData("k", bytes);
    EXPECT_EQ(d.dataFor("k"), bytes) << n;
  }
}

TEST(UserDefaultsTest, ObserversHearTheirKeyOrEveryKeyUntilUnsubscribed) {
  MemoryDefaults d;
  std::vector<std::string> one, all;
  auto s1 = d.observe("language", [&](const std::string& k) { one.push_back(k); });
  auto s2 = d.observe("", [&](const std::string& k) {
    all.push_back(k + "=" + d.stringFor(k).value_or("-"));  // change already visible
  });
  d.setString("language", "de");
  d.setString("other", "x");
  d.remove("language");
  s1.reset();
  d.setString("language", "fr");
  EXPECT_EQ(one, (std::vector<std::string>{"language", "language"}));
  EXPECT_EQ(all, (std::vector<std::string>{"language=de", "other=x", "language=-", "language=fr"}));
}

}  // namespace
}  // namespace quorbel::platform
