#include "platform/webauth/scheme_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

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
  EXPECT_NE(entry->find("Icon=com.quorbel.desktop\n"), std::string::npos);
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

namespace fs = std::filesystem;

constexpr const char* kOurs = "x-scheme-handler/quorbel=quorbel-url-handler.desktop\n";

struct stat statOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

class SchemeInstall : public ::testing::Test {
 protected:
  fs::path list() const { return folders.configHome / "mimeapps.list"; }
  SchemeHandlerInstall install() { return installSchemeHandler("/usr/bin/quorbel", "quorbel", folders); }

  test::TempDir dir;
  XdgFolders folders{dir / "data", dir / "config"};
};

TEST_F(SchemeInstall, TheListGainsOnlyTheMissingAssociation) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // absent: no file
    std::string after;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::string("[Default Applications]\n") + kOurs},
      {"empty", "", std::string("[Default Applications]\n") + kOurs},
      {"another section only", "[Added Associations]\na=b.desktop\n",
       std::string("[Added Associations]\na=b.desktop\n\n[Default Applications]\n") + kOurs},
      {"other handlers, comments, no final line break",
       "# mine\n[Added Associations]\ntext/plain=editor.desktop;\n\n"
       "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
       "[Removed Associations]\nimage/png=viewer.desktop",
       std::string("# mine\n[Added Associations]\ntext/plain=editor.desktop;\n\n"
                   "[Default Applications]\nx-scheme-handler/https=browser.desktop\n") +
           kOurs + "[Removed Associations]\nimage/png=viewer.desktop\n"},
      {"another handler for the scheme",
       "[Default Applications]\nx-scheme-handler/quorbel=old.desktop\n"
       "x-scheme-handler/https=browser.desktop\n",
       std::string("[Default Applications]\n") + kOurs + "x-scheme-handler/https=browser.desktop\n"},
      {"ours, but second", "[Default Applications]\nx-scheme-handler/quorbel=old.desktop;quorbel-url-handler.desktop;\n",
       std::string("[Default Applications]\n") + kOurs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folders.configHome);
    if (c.before) {
      fs::create_directories(folders.configHome);
      test::writeFile(list(), *c.before);
    }
    ASSERT_EQ(install(), SchemeHandlerInstall::done);
    EXPECT_EQ(test::readFile(list()), c.after);
    EXPECT_EQ(fs::directory_iterator(folders.configHome)->path(), list()) << "no file left beside";
  }
}

TEST_F(SchemeInstall, AnAssociationAlreadyThereIsNotWritten) {
  fs::create_directories(folders.configHome);
  for (const std::string& text :
       {std::string("[Default Applications]\n") + kOurs,
        std::string("[Default Applications]\r\nx-scheme-handler/quorbel = quorbel-url-handler.desktop;other.desktop;\r\n"),
        std::string("[Default Applications]\nx-scheme-handler/quorbel=quorbel-url-handler.desktop")}) {
    test::writeFile(list(), text);
    const auto before = statOf(list());
    ASSERT_EQ(install(), SchemeHandlerInstall::done) << text;
    EXPECT_EQ(test::readFile(list()), text);
    EXPECT_EQ(statOf(list()).st_ino, before.st_ino) << "not replaced: " << text;
  }
  // Nor is the entry, when its text is already right.
  const auto entry = folders.dataHome / "applications" / kSchemeHandlerEntry;
  EXPECT_EQ(test::readFile(entry), *schemeHandlerEntry("/usr/bin/quorbel", "quorbel"));
  const auto entryBefore = statOf(entry);
  ASSERT_EQ(install(), SchemeHandlerInstall::done);
  EXPECT_EQ(statOf(entry).st_ino, entryBefore.st_ino);
  ASSERT_EQ(installSchemeHandler("/opt/quorbel", "quorbel", folders), SchemeHandlerInstall::done);
  EXPECT_EQ(test::readFile(entry), *schemeHandlerEntry("/opt/quorbel", "quorbel"));
}

TEST_F(SchemeInstall, ALinkedListIsUpdatedAtItsTargetAndStaysALink) {
  fs::create_directories(folders.configHome);
  fs::create_directories(dir / "dotfiles" / "config");
  const auto target = dir / "dotfiles" / "config" / "mimeapps.list";
  test::writeFile(target, "[Default Applications]\ntext/html=browser.desktop\n");
  ::chmod(target.c_str(), 0640);
  // A relative link through a second link, as dotfile managers make them.
  fs::create_symlink("../dotfiles/config/mimeapps.list", dir / "config" / "middle.list");
  fs::create_symlink("middle.list", list());

  ASSERT_EQ(install(), SchemeHandlerInstall::done);
  EXPECT_TRUE(fs::is_symlink(list()));
  EXPECT_TRUE(fs::is_symlink(dir / "config" / "middle.list"));
  EXPECT_EQ(test::readFile(target),
            std::string("[Default Applications]\ntext/html=browser.desktop\n") + kOurs);
  EXPECT_EQ(statOf(target).st_mode & 07777, 0640u) << "the file keeps its permissions";
}

TEST_F(SchemeInstall, AListThatCannotBeReadIsLeftAlone) {
  fs::create_directories(folders.configHome);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(list()); }},
      {"a loop of links",
       [&] {
         fs::create_symlink("b.list", list());
         fs::create_symlink("mimeapps.list", folders.configHome / "b.list");
       }},
      {"no permission to read",
       [&] {
         test::writeFile(list(), "[Default Applications]\ntext/html=browser.desktop\n");
         ::chmod(list().c_str(), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folders.configHome);
    fs::create_directories(folders.configHome);
    c.make();
    if (std::string(c.name) == "no permission to read" && ::geteuid() == 0) continue;  // root reads all
    const auto before = statOf(list());
    EXPECT_EQ(install(), SchemeHandlerInstall::listUnreadable);
    const auto after = statOf(list());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(folders.configHome)) ++files;
    EXPECT_EQ(files, c.name == std::string("a loop of links") ? 2u : 1u) << "nothing written beside";
  }
}

// An installed copy's entry (<id>.desktop in the data home, as a ~/.local
// install puts it, or in a system data folder) declares the scheme: the
// copy's own handler entry would be a second, conflicting one.
class SchemeInstalled : public SchemeInstall {
 protected:
  fs::path installedEntry(const fs::path& data) const { return data / "applications" / "com.quorbel.desktop.desktop"; }
  fs::path ownEntry() const { return folders.dataHome / "applications" / kSchemeHandlerEntry; }
  void installEntry(const fs::path& data, const std::string& mime = "x-scheme-handler/quorbel;") {
    fs::create_directories(installedEntry(data).parent_path());
    test::writeFile(installedEntry(data),
                    "[Desktop Entry]\nType=Application\nName=Quorbel\nExec=quorbel %u\nMimeType=" + mime + "\n");
  }
};

TEST_F(SchemeInstalled, NoEntryOfItsOwnIsWrittenBesideTheInstalledOne) {
  struct Case {
    const char* name;
    bool inSystemFolder;
    std::string mime;
  };
  const Case cases[] = {
      {"a system folder", true, "x-scheme-handler/quorbel;"},
      {"the data home", false, "x-scheme-handler/quorbel;"},
      {"among other types, spaced", true, "text/plain; x-scheme-handler/quorbel ;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    folders.dataDirs = {dir / "usr-local-share", dir / "usr-share"};
    installEntry(c.inSystemFolder ? folders.dataDirs[1] : folders.dataHome, c.mime);
    EXPECT_EQ(install(), SchemeHandlerInstall::installed);
    EXPECT_FALSE(fs::exists(ownEntry()));
    EXPECT_FALSE(fs::exists(list())) << "the user's list is not touched";
    EXPECT_EQ(applicationEntryId(folders), "com.quorbel.desktop");
  }
}

TEST_F(SchemeInstalled, WhatAnEarlierRunWroteMovesToTheInstalledEntry) {
  ASSERT_EQ(install(), SchemeHandlerInstall::done);  // a run from a build tree
  ASSERT_TRUE(fs::exists(ownEntry()));
  test::writeFile(list(), std::string("[Default Applications]\ntext/html=browser.desktop\n") + kOurs +
                              "[Added Associations]\nimage/png=viewer.desktop\n");
  folders.dataDirs = {dir / "usr-share"};
  installEntry(folders.dataDirs[0]);

  EXPECT_EQ(install(), SchemeHandlerInstall::installed);
  EXPECT_FALSE(fs::exists(ownEntry()));
  EXPECT_EQ(test::readFile(list()),
            "[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/quorbel=com.quorbel.desktop.desktop\n"
            "[Added Associations]\nimage/png=viewer.desktop\n");

  // A handler the user chose for the scheme stays theirs.
  const std::string chosen = "[Default Applications]\nx-scheme-handler/quorbel=other.desktop\n";
  test::writeFile(list(), chosen);
  EXPECT_EQ(install(), SchemeHandlerInstall::installed);
  EXPECT_EQ(test::readFile(list()), chosen);
}

TEST_F(SchemeInstalled, AnInstalledEntryWithoutTheSchemeDoesNotCount) {
  folders.dataDirs = {dir / "usr-share"};
  installEntry(folders.dataDirs[0], "text/plain;x-scheme-handler/quorbelx;");
  EXPECT_EQ(install(), SchemeHandlerInstall::done);
  EXPECT_TRUE(fs::exists(ownEntry()));
  EXPECT_NE(test::readFile(list()).find(kOurs), std::string::npos);
  // A copy that finds no installed entry at all is the entry it writes.
  fs::remove(installedEntry(folders.dataDirs[0]));
  EXPECT_EQ(applicationEntryId(folders), "quorbel-url-handler");
}

}  // namespace
}  // namespace quorbel::platform
