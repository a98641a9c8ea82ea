#include "session/same_holder.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorbel::core {
namespace {

TEST(SameHolder, CaseAndTheFullStopRule) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"us.zoom.xos", "us.zoom.xos", true},
      {"US.Zoom.XOS", "us.zoom.xos", true},
      {"us.zoom.xos.helper", "us.zoom.xos", true},
      {"us.zoom.xos", "us.zoom.xos.helper", true},
      {"us.zoom.xosx", "us.zoom.xos", false},
      {"us.zoom", "us.zoom.xos.helper", true},
      {"us.zoom.", "us.zoom", true},
      {"com.example", "", false},
      {"", "", true},
      // Full Unicode lower-casing, beyond ASCII.
      {"РЕДАКТОР.Звонки", "редактор.звонки", true},
      {"ÄPP.Helper", "äpp", true},
      {"İ.app", "i̇.app", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"pid:123", "pid:1234", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameHolder(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(sameHolder(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace quorbel::core
