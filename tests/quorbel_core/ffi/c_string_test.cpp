#include "ffi/c_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorbel/qor.h"

namespace quorbel::core {
namespace {

TEST(CString, ReadsUtf8WithReplacementOfEveryMaximalBadSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ascii", "com.zoom.us", "com.zoom.us"},
      {"two, three and four bytes", "é€𝄞", "é€𝄞"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"truncated three-byte sequence", "a\xE2\x82z", "a" + R + "z"},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + R},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead", "\xFF\xFEx", R + R + "x"},
      {"valid after invalid", "\xE2\x28\xA1", R + "(" + R},
  };
  for (const Case& c : cases) {
    std::string scratch;
    const auto read = readCString(c.in.c_str(), scratch);
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(std::string(*read), c.out) << c.name;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.name;
  }
}

TEST(CString, NullIsNothingAndValidInputIsNotCopied) {
  std::string scratch;
  EXPECT_FALSE(readCString(nullptr, scratch).has_value());
  const char* valid = "com.microsoft.teams2";
  const auto read = readCString(valid, scratch);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->data(), valid);
  EXPECT_TRUE(scratch.empty());
}

TEST(CString, TextWithNulIsHandedOutAsNullOrEmpty) {
  using namespace std::string_literals;
  char* plain = handOut("meet.example");
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain, "meet.example");
  qor_string_free(plain);

  EXPECT_EQ(handOut("a\0b"s), nullptr);

  char* empty = handOutOrEmpty("a\0b"s);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  qor_string_free(empty);

  char* nothing = handOut("");
  ASSERT_NE(nothing, nullptr);
  EXPECT_STREQ(nothing, "");
  qor_string_free(nothing);

  qor_string_free(nullptr);
}

}  // namespace
}  // namespace quorbel::core
