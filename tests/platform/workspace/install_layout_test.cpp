#include "platform/workspace/install_layout.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/workspace/login_item.h"
#include "platform/workspace/xdg_folders.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

namespace fs = std::filesystem;

void makeProgram(const fs::path& file) {
  fs::create_directories(file.parent_path());
  test::writeFile(file, "#!/bin/sh\n");
  ::chmod(file.c_str(), 0755);
}

void makeEntry(const fs::path& data) {
  fs::create_directories(data / "applications");
  test::writeFile(data / "applications" / "com.quorbel.desktop.desktop", "[Desktop Entry]\n");
}

TEST(InstallLayoutTest, AnInstalledCopyKeepsItsFilesUnderThePrefixABuildTreeBesideItself) {
  test::TempDir dir;
  fs::create_directories(dir / "usr/share/quorbel");
  makeProgram(dir / "usr/bin/quorbel");
  makeProgram(dir / "build/desktop/shell/quorbel");
  makeProgram(dir / "opt/bin/quorbel");  // a bin/ folder with no share/quorbel beside it
  struct Case {
    fs::path executable;
    bool installed;
    fs::path dataDir;
  };
  const Case cases[] = {
      {dir / "usr/bin/quorbel", true, dir / "usr/share/quorbel"},
      {dir / "build/desktop/shell/quorbel", false, dir / "build/desktop/shell"},
      {dir / "opt/bin/quorbel", false, dir / "opt/bin"},
  };
  for (const auto& c : cases) {
    const auto layout = InstallLayout::of(c.executable);
    EXPECT_EQ(layout.installed(), c.installed) << c.executable;
    EXPECT_EQ(layout.dataDir(), c.dataDir) << c.executable;
  }
  // The test program itself runs from the build tree.
  EXPECT_FALSE(InstallLayout::running().installed());
}

TEST(InstallLayoutTest, TheInstalledProgramIsFoundThroughTheDesktopsDataFolders) {
  test::TempDir dir;
  const std::vector<fs::path> search{dir / "home/.local/share", dir / "usr/local/share/", dir / "usr/share"};
  EXPECT_FALSE(installedExecutable(search));
  EXPECT_FALSE(installedEntry(search));

  // An entry whose prefix has no program does not count; the next one does.
  makeEntry(dir / "usr/local/share");
  makeEntry(dir / "usr/share");
  makeProgram(dir / "usr/bin/quorbel");
  EXPECT_EQ(installedExecutable(search), dir / "usr/bin/quorbel");
  EXPECT_EQ(installedEntry(search), dir / "usr/local/share/applications/com.quorbel.desktop.desktop");

  // A program that cannot be run is none.
  ::chmod((dir / "usr/bin/quorbel").c_str(), 0644);
  EXPECT_FALSE(installedExecutable(search));

  // The data home comes first (a ~/.local install), even with a trailing "/"
  // on a system folder.
  makeProgram(dir / "usr/local/bin/quorbel");
  EXPECT_EQ(installedExecutable(search), dir / "usr/local/bin/quorbel");
  makeEntry(dir / "home/.local/share");
  makeProgram(dir / "home/.local/bin/quorbel");
  EXPECT_EQ(installedExecutable(search), dir / "home/.local/bin/quorbel");
}

TEST(XdgFoldersTest, TheSystemDataFoldersComeFromTheEnvironmentOrTheDefault) {
  const char* saved = std::getenv("XDG_DATA_DIRS");
  const std::string before = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<fs::path> dirs;
  };
  const Case cases[] = {
      {nullptr, {"/usr/local/share", "/usr/share"}},
      {"", {"/usr/local/share", "/usr/share"}},
      {"/opt/share:relative/share::/usr/share/", {"/opt/share", "/usr/share/"}},
      {"relative", {"/usr/local/share", "/usr/share"}},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("XDG_DATA_DIRS", c.value, 1); else ::unsetenv("XDG_DATA_DIRS");
    const auto folders = XdgFolders::fromEnvironment();
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->dataDirs, c.dirs) << (c.value ? c.value : "(unset)");
    ASSERT_FALSE(folders->dataSearchPath().empty());
    EXPECT_EQ(folders->dataSearchPath().front(), folders->dataHome);
  }
  if (saved) ::setenv("XDG_DATA_DIRS", before.c_str(), 1); else ::unsetenv("XDG_DATA_DIRS");
}

TEST(LoginItemTest, WithoutAnInstalledProgramNothingIsStartedAtLogin) {
  test::TempDir dir;
  // An entry an earlier run from a build tree left behind.
  XdgAutostartLoginItem(dir / "autostart", "/src/build/dev/desktop/shell/quorbel").registerItem();
  XdgAutostartLoginItem item(dir / "autostart", "");
  ASSERT_TRUE(item.isRegistered());
  EXPECT_NO_THROW(item.registerItem());
  EXPECT_FALSE(item.isRegistered());
  EXPECT_FALSE(fs::exists(dir / "autostart" / "com.quorbel.desktop.desktop"));
}

TEST(LoginItemTest, TheRunningCopyStartsTheInstalledProgramAtLogin) {
  test::TempDir dir;
  const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "prefix/share").c_str(), 1);

  // This program runs from the build tree: with nothing installed it starts
  // nothing at login.
  EXPECT_TRUE(XdgAutostartLoginItem::forCurrentUser().executable().empty());
  makeEntry(dir / "prefix/share");
  makeProgram(dir / "prefix/bin/quorbel");
  auto item = XdgAutostartLoginItem::forCurrentUser();
  EXPECT_EQ(item.executable(), dir / "prefix/bin/quorbel");
  EXPECT_EQ(item.entryPath(), dir / "config/autostart/com.quorbel.desktop.desktop");

  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1); else ::unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace quorbel::platform
