#include "platform/webauth/scheme_handler.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

TEST(SchemeHandler, EntryStartsTheExecutableWithTheAddress) {
  const auto entry = schemeHandlerEntry("/opt/Quorbel App/bin/quorbel", "quorbel");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=\"/opt/Quorbel App/bin/quorbel\" %u\n"), std::string::npos);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/quorbel;\n"), std::string::npos);
  EXPECT_NE(entry->find("NoDisplay=true\n"), std::string::npos);
  // The application's icon, by its name in the icon theme.
  EXPECT_NE(entry->find("Icon=quorbel\n"), std::string::npos);
  EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0u);
}

TEST(SchemeHandler, ReservedCharactersOfThePathAreEscaped) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/a/$HOME/q", R"(Exec="/a/\\$HOME/q" %u)"},
      {"/a/`x`/q", R"(Exec="/a/\\`x\\`/q" %u)"},
      {"/a/\"x\"/q", R"(Exec="/a/\\"x\\"/q" %u)"},
      {"/a/b\\c/q", R"(Exec="/a/b\\\\c/q" %u)"},
      {"/a/100%/q", R"(Exec="/a/100%%/q" %u)"},
  };
  for (const auto& c : cases) {
    const auto entry = schemeHandlerEntry(c.path, "quorbel");
    ASSERT_TRUE(entry) << c.path;
    EXPECT_NE(entry->find(c.exec + "\n"), std::string::npos) << c.path << "\n" << *entry;
  }
  EXPECT_FALSE(schemeHandlerEntry("/a/b\nExec=/bin/evil", "quorbel"));
}

TEST(SchemeHandler, InstallWritesTheEntryAndBecomesTheDefaultHandler) {
  test::TempDir dir;
  const XdgFolders folders{dir / "data", dir / "config"};
  std::filesystem::create_directories(folders.configHome);
  test::writeFile(folders.configHome / "mimeapps.list",
                  "[Added Associations]\ntext/plain=editor.desktop;\n\n"
                  "[Default Applications]\nx-scheme-handler/quorbel=old.desktop\n"
                  "x-scheme-handler/https=browser.desktop\n");

  ASSERT_TRUE(installSchemeHandler("/usr/bin/quorbel", "quorbel", folders));
  EXPECT_EQ(test::readFile(folders.dataHome / "applications" / kSchemeHandlerEntry),
            *schemeHandlerEntry("/usr/bin/quorbel", "quorbel"));
  EXPECT_EQ(test::readFile(folders.configHome / "mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/quorbel=quorbel-url-handler.desktop\n"
            "x-scheme-handler/https=browser.desktop\n");

  // Installing again changes nothing.
  ASSERT_TRUE(installSchemeHandler("/usr/bin/quorbel", "quorbel", folders));
  EXPECT_EQ(test::readFile(folders.configHome / "mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/quorbel=quorbel-url-handler.desktop\n"
            "x-scheme-handler/https=browser.desktop\n");
}

TEST(SchemeHandler, InstallStartsAMissingListAndSection) {
  test::TempDir dir;
  const XdgFolders folders{dir / "data", dir / "config"};
  ASSERT_TRUE(installSchemeHandler("/usr/bin/quorbel", "quorbel", folders));
  EXPECT_EQ(test::readFile(folders.configHome / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/quorbel=quorbel-url-handler.desktop\n");

  test::writeFile(folders.configHome / "mimeapps.list", "[Added Associations]\na=b.desktop\n");
  ASSERT_TRUE(installSchemeHandler("/usr/bin/quorbel", "quorbel", folders));
  EXPECT_EQ(test::readFile(folders.configHome / "mimeapps.list"),
            "[Added Associations]\na=b.desktop\n\n"
            "[Default Applications]\nx-scheme-handler/quorbel=quorbel-url-handler.desktop\n");
}

}  // namespace
}  // namespace quorbel::platform
