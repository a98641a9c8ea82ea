#include <gtest/gtest.h>

#include "platform/audio/lid_state.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

TEST(AcpiLidState, ReadsTheLidButton) {
  test::TempDir root;
  EXPECT_EQ(AcpiLidState(root.path()).clamshellClosed(), std::nullopt) << "no lid";
  EXPECT_EQ(AcpiLidState(root / "missing").clamshellClosed(), std::nullopt);
  std::filesystem::create_directory(root / "LID0");
  test::writeFile(root / "LID0" / "state", "state:      closed\n");
  EXPECT_EQ(AcpiLidState(root.path()).clamshellClosed(), true);
  test::writeFile(root / "LID0" / "state", "state:      open\n");
  EXPECT_EQ(AcpiLidState(root.path()).clamshellClosed(), false);
}

}  // namespace
}  // namespace quorbel::platform
