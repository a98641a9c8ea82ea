#include "platform/workspace/bundle_info.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

TEST(BundleInfoTest, ReadsTextsAndOnlyTexts) {
  test::TempDir dir;
  test::writeFile(dir / "info.json", R"({"GlitchTipDSN":"https://k@h/1","CFBundleVersion":7,"n":null})");
  JsonBundleInfo info(dir / "info.json");
  EXPECT_EQ(info.string("GlitchTipDSN"), "https://k@h/1");
  EXPECT_EQ(info.string("CFBundleVersion"), std::nullopt);
  EXPECT_EQ(info.value("CFBundleVersion"), nlohmann::json(7));
  EXPECT_EQ(info.value("n"), std::nullopt);
  EXPECT_EQ(info.value("missing"), std::nullopt);
}

TEST(BundleInfoTest, AMissingOrBrokenFileIsAnEmptyDictionary) {
  test::TempDir dir;
  test::writeFile(dir / "broken.json", "{\"a\":");
  test::writeFile(dir / "array.json", "[1,2]");
  for (const char* name : {"absent.json", "broken.json", "array.json"}) {
    EXPECT_EQ(JsonBundleInfo(dir / name).value("a"), std::nullopt) << name;
  }
}

TEST(BundleInfoTest, TheEnvironmentNamesTheFileElseItSitsBesideTheExecutable) {
  ::unsetenv("QUORBEL_BUNDLE_INFO");
  const auto beside = JsonBundleInfo::defaultPath();
  EXPECT_EQ(beside.filename(), "quorbel.info.json");
  EXPECT_TRUE(std::filesystem::exists(beside.parent_path() / "platform_workspace_tests"));
  ::setenv("QUORBEL_BUNDLE_INFO", "/tmp/elsewhere.json", 1);
  EXPECT_EQ(JsonBundleInfo::defaultPath(), "/tmp/elsewhere.json");
  ::unsetenv("QUORBEL_BUNDLE_INFO");
}

}  // namespace
}  // namespace quorbel::platform
