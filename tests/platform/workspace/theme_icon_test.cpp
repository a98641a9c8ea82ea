#include "platform/workspace/theme_icon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

namespace fs = std::filesystem;

ino_t inodeOf(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(ThemeIcon, GoesIntoTheUsersHicolorThemeByName) {
  test::TempDir data;
  const auto file = data.path() / "icons/hicolor/scalable/apps/quorbel.svg";
  EXPECT_EQ(themeIconPath(data.path(), "quorbel"), file);
  ASSERT_TRUE(installThemeIcon(data.path(), "quorbel", "<svg>one</svg>"));
  EXPECT_EQ(test::readFile(file), "<svg>one</svg>");

  // The same picture again leaves the file as it is; a new one replaces it
  // whole, with nothing left beside it.
  const auto first = inodeOf(file);
  ASSERT_TRUE(installThemeIcon(data.path(), "quorbel", "<svg>one</svg>"));
  EXPECT_EQ(inodeOf(file), first);
  ASSERT_TRUE(installThemeIcon(data.path(), "quorbel", "<svg>two</svg>"));
  EXPECT_EQ(test::readFile(file), "<svg>two</svg>");
  EXPECT_NE(inodeOf(file), first);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ThemeIcon, IsFoundInTheFirstDataFolderThatHasIt) {
  test::TempDir dir;
  const std::vector<fs::path> search{dir / "home", dir / "local", dir / "usr"};
  EXPECT_FALSE(findThemeIcon(search, "quorbel"));
  ASSERT_TRUE(installThemeIcon(dir / "usr", "quorbel", "<svg/>"));
  EXPECT_EQ(findThemeIcon(search, "quorbel"), themeIconPath(dir / "usr", "quorbel"));
  ASSERT_TRUE(installThemeIcon(dir / "local", "quorbel", "<svg/>"));
  EXPECT_EQ(findThemeIcon(search, "quorbel"), themeIconPath(dir / "local", "quorbel"));
  EXPECT_FALSE(findThemeIcon(search, "other"));
}

TEST(ThemeIcon, RefusesWhatItCannotWrite) {
  test::TempDir data;
  for (const char* name : {"", ".", "..", "../quorbel", "a/b"}) {
    EXPECT_FALSE(installThemeIcon(data.path(), name, "<svg/>")) << name;
  }
  EXPECT_TRUE(fs::is_empty(data.path()));
  // A file where the theme's folder should be.
  test::writeFile(data.path() / "icons", "not a folder");
  EXPECT_FALSE(installThemeIcon(data.path(), "quorbel", "<svg/>"));
}

}  // namespace
}  // namespace quorbel::platform
