#include <gtest/gtest.h>

extern "C" int qor_c_header_round_trip(void);

TEST(CHeader, UsableFromC) { EXPECT_EQ(qor_c_header_round_trip(), 0); }
