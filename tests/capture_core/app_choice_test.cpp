#include "capture_core/app_choice.h"

#include <gtest/gtest.h>

namespace quorbel::capture {
namespace {

TEST(AppChoice, RawValuesRoundTripAndOnlyExactTextsParse) {
  struct Case {
    std::string_view raw;
    std::optional<AppChoice> parsed;
  };
  const Case cases[] = {
      {"unasked", AppChoice::unasked}, {"record", AppChoice::record}, {"never", AppChoice::never},
      {"Record", std::nullopt},        {"never ", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appChoiceFromRaw(c.raw), c.parsed) << c.raw;
    if (c.parsed) {
      EXPECT_EQ(rawValue(*c.parsed), c.raw);
    }
  }
  EXPECT_EQ(ffiValue(AppChoice::unasked), 0);
  EXPECT_EQ(ffiValue(AppChoice::record), 1);
  EXPECT_EQ(ffiValue(AppChoice::never), 2);
}

}  // namespace
}  // namespace quorbel::capture
