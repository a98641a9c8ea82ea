#include "platform/workspace/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

TEST(LoginItemTest, RegisteringWritesAnAutostartEntryAndUnregisteringRemovesIt) {
  test::TempDir dir;
  XdgAutostartLoginItem item(dir / "autostart", "/opt/Quorbel App/bin/quorbel");
  EXPECT_FALSE(item.isRegistered());
  EXPECT_NO_THROW(item.unregisterItem());  // nothing to remove is fine

  item.registerItem();
  item.registerItem();  // twice is fine
  ASSERT_TRUE(item.isRegistered());
  const std::string text = test::readFile(dir / "autostart" / "com.quorbel.desktop.desktop");
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/Quorbel App/bin/quorbel\"\n"), std::string::npos);
  // Skipped by the session once the program is gone (the package removed).
  EXPECT_NE(text.find("TryExec=/opt/Quorbel App/bin/quorbel\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "com.quorbel.desktop.desktop.tmp"));

  item.unregisterItem();
  EXPECT_FALSE(item.isRegistered());
}

// An earlier version's entry, named quorbel.desktop: still the user's "on"
// until the entry is written under the application id, and then gone, so the
// session does not start the program twice; "off" takes both away.
TEST(LoginItemTest, AnEarlierVersionsEntryCountsUntilRenamedAndNeverStartsASecondCopy) {
  test::TempDir dir;
  const auto autostart = dir / "autostart";
  const auto legacy = autostart / "quorbel.desktop";
  const auto current = autostart / "com.quorbel.desktop.desktop";
  XdgAutostartLoginItem item(autostart, "/usr/bin/quorbel");
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    std::filesystem::create_directories(autostart);
    test::writeFile(legacy, "[Desktop Entry]\nType=Application\nExec=/usr/bin/quorbel\n");
    EXPECT_TRUE(item.isRegistered());
    on ? item.registerItem() : item.unregisterItem();
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_EQ(std::filesystem::exists(current), on);
    EXPECT_EQ(item.isRegistered(), on);
  }
}

TEST(LoginItemTest, ExecQuotesWhatTheDesktopEntryRulesReserve) {
  XdgAutostartLoginItem item("/x", "/a/b$c`d\"e%f");
  EXPECT_NE(item.entryText().find("Exec=\"/a/b\\$c\\`d\\\"e%%f\"\n"), std::string::npos)
      << item.entryText();
}

TEST(LoginItemTest, AFolderThatCannotBeWrittenIsReportedNotIgnored) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  test::TempDir dir;
  std::filesystem::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  XdgAutostartLoginItem item(dir / "ro", "/bin/true");
  EXPECT_THROW(item.registerItem(), LoginItemError);
  ::chmod((dir / "ro").c_str(), 0700);
}

TEST(LoginItemTest, AFileWhereTheFolderShouldBeIsReported) {
  test::TempDir dir;
  test::writeFile(dir / "autostart", "not a folder");
  XdgAutostartLoginItem item(dir / "autostart", "/bin/true");
  EXPECT_THROW(item.registerItem(), LoginItemError);
}

}  // namespace
}  // namespace quorbel::platform
