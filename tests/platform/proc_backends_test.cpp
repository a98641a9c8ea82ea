#include <cerrno>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process/proc_process_info.h"
#include "platform/workspace/proc_running_applications.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

namespace fs = std::filesystem;

// A fake /proc with XDG folders beside it.
class FakeDesktop {
 public:
  FakeDesktop() {
    fs::create_directories(dir_ / "proc");
    fs::create_directories(dir_ / "share/applications/vendor");
    fs::create_directories(dir_ / "bin");
  }

  fs::path root() const { return dir_ / "proc"; }
  fs::path path(const std::string& name) const { return dir_ / name; }

  void process(int pid, int parent, const std::string& exe, const std::string& cgroup = "",
               const std::string& environ = "", const std::string& comm = "proc") {
    fs::path p = root() / std::to_string(pid);
    fs::create_directories(p);
    test::writeFile(p / "stat", std::to_string(pid) + " (" + comm + ") S " +
                                    std::to_string(parent) + " 1 1 0 -1 4194560\n");
    if (!exe.empty()) fs::create_symlink(exe, p / "exe");
    test::writeFile(p / "cgroup", cgroup.empty() ? "0::/user.slice/session-2.scope\n" : cgroup);
    test::writeFile(p / "environ", environ);
  }

  void entry(const std::string& relative, const std::string& body) {
    test::writeFile(dir_ / "share/applications" / relative, "[Desktop Entry]\nType=Application\n" + body);
  }

  DesktopEntryPlaces places() const {
    return {{dir_ / "share"}, {dir_ / "bin"}, {"ru_RU", "ru"}};
  }

 private:
  test::TempDir dir_;
};

TEST(ProcProcessInfo, ParentFieldComesAfterTheLastParenthesis) {
  struct Case {
    const char* stat;
    std::optional<std::int32_t> parent;
  };
  const Case cases[] = {
      {"12 (bash) S 7 12 12 0", 7},
      {"13 (evil) 1 () S 9 13 13 0", 9},
      {"14 (a b c) R 1 14", 1},
      {"15 (no end", std::nullopt},
      {"16 (x)", std::nullopt},
      {"17 (x) S", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcProcessInfo::parseParent(c.stat), c.parent) << c.stat;
  }
}

TEST(ProcProcessInfo, StartTimeIsTheTwentySecondField) {
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> ticks;
  };
  std::string fields;
  for (int n = 4; n <= 21; ++n) fields += " " + std::to_string(n);
  const Case cases[] = {
      {"12 (bash) S" + fields + " 987654 23 24", 987654},
      {"13 (evil) 1 () S" + fields + " 55 23", 55},
      {"14 (short) S" + fields, std::nullopt},
      {"15 (bad) S" + fields + " 9x 23", std::nullopt},
      {"16 (no end" + fields + " 1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcProcessInfo::parseStartTime(c.stat), c.ticks) << c.stat;
  }
  // A real process started no later than its child.
  const ProcProcessInfo real;
  const auto mine = real.startTime(static_cast<std::int32_t>(::getpid()));
  const auto parent = real.startTime(static_cast<std::int32_t>(::getppid()));
  ASSERT_TRUE(mine && parent);
  EXPECT_LE(*parent, *mine);
}

TEST(ProcProcessInfo, ReadsFakeProc) {
  FakeDesktop desk;
  desk.process(400, 77, "/usr/lib/evil/evil", "", "", "evil) 1 (");
  fs::create_directories(desk.root() / "401");  // a kernel thread: no executable
  ProcProcessInfo info(desk.root());
  EXPECT_EQ(info.parentPid(400), 77);
  EXPECT_EQ(info.executablePath(400).path, "/usr/lib/evil/evil");
  EXPECT_TRUE(info.executablePath(400).ok());
  EXPECT_EQ(info.executablePath(401).error, ENOENT);
  EXPECT_EQ(info.executablePath(402).error, ESRCH) << "a gone process";
  EXPECT_EQ(info.parentPid(402), std::nullopt);
  EXPECT_EQ(info.responsiblePid(400), std::nullopt);
}

// A process that ends while its files are read fails the reads themselves
// (ESRCH); a directory in a file's place fails them the same way here. The
// answers are "nothing known", never an exception out of a scan.
TEST(ProcProcessInfo, AReadThatFailsMidwayIsAProcessGone) {
  FakeDesktop desk;
  const fs::path p = desk.root() / "500";
  fs::create_directories(p);
  for (const char* file : {"stat", "status", "environ"}) fs::create_directories(p / file);
  ProcProcessInfo info(desk.root());
  EXPECT_EQ(info.environment(500), std::nullopt);
  EXPECT_EQ(info.realUid(500), std::nullopt);
  EXPECT_EQ(info.parentPid(500), std::nullopt);
  EXPECT_TRUE(info.ended(500));
}

TEST(ProcRunningApplications, MatchesProcessesToDesktopEntries) {
  FakeDesktop desk;
  // A browser started in its own systemd scope, with a utility child.
  desk.entry("org.example.Browser.desktop",
             "Name=Browser\nName[ru]=Браузер\nExec=/opt/browser/browser %U\n");
  const std::string scope =
      "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
      "app-gnome-org.example.Browser-4711.scope\n";
  desk.process(100, 1, "/opt/browser/browser", scope);
  desk.process(101, 100, "/opt/browser/browser", scope);
  // A mail client started through a wrapper script that execs the real
  // binary, and a viewer whose wrapper finds its binary by a variable.
  test::writeFile(desk.path("bin/mailer"), "#!/bin/sh\nexec /opt/mailer/mailer-bin \"$@\"\n");
  desk.entry("vendor/mailer.desktop", "Name=Mailer\nExec=mailer %u\n");
  desk.process(200, 1, "/opt/mailer/mailer-bin");
  test::writeFile(desk.path("bin/viewer"), "#!/bin/sh\nHERE=/opt/v\nexec \"$HERE/viewer\" \"$@\"\n");
  desk.entry("viewer.desktop", "Name=Viewer\nExec=viewer\n");
  desk.process(210, 1, "/opt/v/viewer");
  // A chat launched by a desktop shell that names its entry in the environment.
  desk.entry("chat.desktop", "Name=Chat\nExec=/opt/chat/chat\n");
  std::string env = std::string("HOME=/home/u\0GIO_LAUNCHED_DESKTOP_FILE=", 39) +
                    desk.path("share/applications/chat.desktop").string() + std::string("\0", 1);
  desk.process(300, 1, "/opt/chat/chat-real", "", env);
  // A plain program with a TryExec entry, and one without any entry.
  test::writeFile(desk.path("bin/editor"), "binary");
  desk.entry("editor.desktop", "Name=Editor\nTryExec=editor\nExec=editor --new\n");
  desk.process(500, 1, desk.path("bin/editor").string());
  desk.process(600, 1, "/usr/bin/cat");
  desk.entry("hidden.desktop", "Name=Hidden\nHidden=true\nExec=/usr/bin/cat\n");

  ProcRunningApplications apps(desk.root(), desk.places());
  auto list = apps.list();
  std::vector<RunningApplication> expected = {
      {100, "org.example.Browser", "Браузер", true, ""},
      {101, "org.example.Browser", "Браузер", false, ""},
      {200, "vendor-mailer", "Mailer", true, ""},
      {210, "viewer", "Viewer", true, ""},
      {300, "chat", "Chat", true, ""},
      {500, "editor", "Editor", true, ""},
  };
  EXPECT_EQ(list, expected);
  EXPECT_EQ(apps.application(101), expected[1]);
  EXPECT_EQ(apps.application(100), expected[0]);
  EXPECT_EQ(apps.application(600), std::nullopt);
  EXPECT_EQ(apps.application(999), std::nullopt) << "a gone process";

  // A new entry is seen at the next lookup.
  desk.entry("cat.desktop", "Name=Cat\nExec=/usr/bin/cat\n");
  fs::last_write_time(desk.path("share/applications"),
                      fs::last_write_time(desk.path("share/applications")) + std::chrono::seconds(2));
  EXPECT_EQ(apps.application(600)->bundleID, "cat");
}

TEST(ProcRunningApplications, ScopeCandidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ProcRunningApplications::scopeCandidates("0::/app.slice/app-gnome-org.a.B-12.scope\n"),
            (V{"gnome-org.a.B", "org.a.B"}));
  EXPECT_EQ(ProcRunningApplications::scopeCandidates("0::/app.slice/app-org.a.B@x9.service"),
            (V{"org.a.B"}));
  EXPECT_EQ(ProcRunningApplications::scopeCandidates("0::/app.slice/app-flatpak-org.x\\x2dy.Z-3.scope"),
            (V{"flatpak-org.x-y.Z", "org.x-y.Z"}));
  EXPECT_EQ(ProcRunningApplications::scopeCandidates("0::/user.slice/session-2.scope"), V{});
}

TEST(ProcBackends, SmokeOnTheRealProc) {
  ProcProcessInfo info;
  auto self = info.executablePath(getpid());
  ASSERT_TRUE(self.ok()) << self.error;
  EXPECT_EQ(fs::path(self.path).filename(), "platform_desktop_facts_tests");
  EXPECT_EQ(info.parentPid(getpid()), getppid());
  ProcRunningApplications apps;
  for (const auto& app : apps.list()) EXPECT_FALSE(app.bundleID.empty());
}

}  // namespace
}  // namespace quorbel::platform
