// The real executable given each mode word, with a private home and a
// simulated world in virtual time: status, key lines, the verdict file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWorld = R"({
  "clock": "virtual",
  "defaults": {"output": "spk", "input": "mic"},
  "devices": [
    {"uid": "spk", "name": "Built-in Output", "transport": "bltn", "output": [2],
     "availableRates": [[44100, 44100], [48000, 48000]]},
    {"uid": "mic", "name": "Built-in Microphone", "transport": "bltn", "input": [1],
     "signal": {"kind": "speech", "amplitude": 0.3, "seed": 7}},
    {"uid": "headset", "name": "USB Headset", "transport": "usb ", "input": [1], "output": [2],
     "availableRates": [[44100, 44100], [48000, 48000]],
     "signal": {"kind": "speech", "amplitude": 0.2, "seed": 11}}
  ],
  "processes": [
    {"pid": 4242, "bundleID": "org.example.call", "runningInput": true, "runningOutput": true,
     "inputDevices": ["mic"], "signal": {"kind": "speech", "amplitude": 0.4, "seed": 3}}
  ]
})";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class ModesExecutable : public ::testing::Test {
 protected:
  ModesExecutable() {
    for (const char* d : {"run", "tmp", "Downloads", "config"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    writeFile(home / "world.json", kWorld);
    writeFile(home / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  }

  Outcome run(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> all = {QUORBEL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {
        "HOME=" + home.path().string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "TMPDIR=" + (home / "tmp").string(),
        "QT_QPA_PLATFORM=offscreen",
        "QUORBEL_SIM_WORLD=" + (home / "world.json").string(),
        "QUORBEL_BUNDLE_INFO=" + (home / "none.json").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quorbel-bus",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quorbel-system-bus",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    for (const std::string& e : extraEnv) {
      // A later value of the same name replaces the fixture's.
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
      env.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path out = home / "out.txt", err = home / "err.txt";
    fs::remove(out);
    fs::remove(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    Outcome r;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }

  std::string verdict() const { return readFile(home / "Downloads" / "quorbel-capture.txt"); }
  static std::string lastLine(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  }

  // A desktop where Chrome holds the microphone on a tab of the self-test
  // call host, with trust granted; it plays sound unless told otherwise.
  std::string browserWorld(bool playing) {
    const fs::path source = std::getenv("QUORBEL_SOURCE_DIR");
    std::string tree = readFile(source / "data/accessibility/chromium_20_tabs_meet.json");
    const std::string meet = "meet.google.com/abc-defg-hij";
    for (auto at = tree.find(meet); at != std::string::npos; at = tree.find(meet, at)) {
      tree.replace(at, meet.size(), "call.quorbel-selftest.localhost/room");
    }
    writeFile(home / "chromium_selftest.json", tree);
    auto world = nlohmann::json::parse(readFile(source / "data/audio/browser_call.json"));
    world["clock"] = "virtual";
    for (auto& process : world["processes"]) {
      if (process["bundleID"] == "com.google.Chrome.helper") process["runningOutput"] = playing;
    }
    world["accessibility"]["applications"][0]["fixture"] = (home / "chromium_selftest.json").string();
    const fs::path file = home / (playing ? "browser_playing.json" : "browser_quiet.json");
    writeFile(file, world.dump());
    return "QUORBEL_SIM_WORLD=" + file.string();
  }

  // Width and height of a PNG file, from its header.
  static std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& png) {
    if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") {
      return {0, 0};
    }
    const auto at = [&](std::size_t i) {
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(png[i + k]);
      return v;
    };
    return {at(16), at(20)};
  }

  TempDir home;
};

// Lines the codec library writes by itself: "[mov,mp4,… @ 0x…] …".
int codecLines(const std::string& err) {
  int n = 0;
  std::size_t at = 0;
  while (at < err.size()) {
    const auto end = std::min(err.find('\n', at), err.size());
    const auto line = err.substr(at, end - at);
    if (line.starts_with("[") && line.find(" @ 0x") != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

TEST_F(ModesExecutable, CaptureModesWriteTheirVerdictAsTheLastLine) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* tail;
  } cases[] = {
      {{"silencetest"}, 0, "SILENCE OK"},
      {{"holdtest"}, 0, "HOLD OK"},
      {{"pausetest"}, 0, "PAUSE OK"},
      {{"mutetest", "2.5"}, 0, "MUTE OK"},
      {{"switchtest"}, 0, "SWITCH OK"},
      {{"ratetest"}, 0, "RATE OK"},
      {{"switchdeep"}, 0, "SWITCHDEEP OK"},
      {{"switchrate"}, 1, ""},  // both outputs offer the same two rates: a skip (2) or a verdict
      {{"writertest"}, 0, "WRITER OK"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    SCOPED_TRACE(c.args[0] + "\n" + r.out + r.err);
    if (c.args[0] == "switchrate") {
      EXPECT_NE(r.status, 1);
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(codecLines(r.err), 0);
    EXPECT_EQ(verdict(), lastLine(r.out));
    EXPECT_TRUE(verdict().ends_with(c.tail)) << verdict();
    EXPECT_FALSE(fs::exists(home / "Downloads" / "quorbel-capture.m4a"));
  }
  EXPECT_TRUE(fs::is_empty(home / "tmp" / ("quorbel-" + std::to_string(::getuid()))) ||
              !fs::exists(home / "tmp" / ("quorbel-" + std::to_string(::getuid()))));
}

TEST_F(ModesExecutable, InformationalAndServiceModes) {
  Outcome r = run({"ffitest"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(lastLine(r.out).starts_with("FFITEST PASS: ")) << r.out;

  r = run({"devices"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("devices: выход      = Built-in Output"), std::string::npos) << r.out;

  r = run({"mictest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lastLine(r.out), "→ держит микрофон: org.example.call") << r.out;

  r = run({"diskgate"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lastLine(r.out), "OK: порог места считается в байтах, большой диск не блокирует запись");

  r = run({"telemetrytest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "telemetrytest: ВЫКЛЮЧЕНА — в бандле нет ключа GlitchTipDSN\n");

  r = run({"storerec", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("storerec: файл=")) << r.out;

  r = run({"selftest", "1", "ORG.EXAMPLE"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("selftest: target pid=4242 bundle=org.example.call\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(lastLine(r.out).ends_with("verdict=TAP_OK")) << r.out;
  EXPECT_TRUE(fs::exists(home / "Downloads" / "quorbel-capture.m4a"));

  r = run({"axcheck", (home / "trust.json").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(home / "trust.json"), R"({"trusted":false})");

  r = run({"axguideshot", (home / "guide.png").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto guide = pngSize(readFile(home / "guide.png"));
  EXPECT_GT(guide.first, 200u);
  EXPECT_GT(guide.second, 100u);
  r = run({"axguideshot", (home / "missing" / "guide.png").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("axguideshot: не записал"), std::string::npos) << r.err;

  r = run({"axprobe", "org.example.none", (home / "probe.json").string()});
  EXPECT_EQ(r.status, 2);
  const auto probe = nlohmann::json::parse(readFile(home / "probe.json"));
  EXPECT_EQ(probe["app"], "not running");
}

TEST_F(ModesExecutable, ShellModesIconCheckAndPermissionsPicture) {
  Outcome r = run({"settingscheck"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "settings: autoMode=Semi-auto deleteAfterUpload=false launchAtLogin=true\n"
            "OK: удаление после загрузки ВЫКЛ по умолчанию\n");

  r = run({"singlecheck"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "singlecheck: метка работает — занятую вторая копия не берёт, освобождённую берёт\n");

  // A real lost-meeting mark in the user's defaults outlives the check,
  // whose own loss reports went to a copy in memory.
  fs::create_directories(home / "config" / "quorbel");
  const std::string defaults = R"({"language":"en","lastRecordingLoss":"noAudio|1765700000.5"})";
  writeFile(home / "config" / "quorbel" / "defaults.json", defaults);
  r = run({"iconcheck"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The broken recording it plants is found by the store, not announced by
  // the codec library on stderr.
  EXPECT_EQ(codecLines(r.err), 0) << r.err;
  EXPECT_EQ(lastLine(r.out), "OK: точка честная, битая запись не уезжает, уведомления не повторяются");
  EXPECT_NE(r.out.find("iconcheck: услышано 10 предупреждений на 167 попыток (ждём 10)\n"),
            std::string::npos);
  EXPECT_EQ(readFile(home / "config" / "quorbel" / "defaults.json"), defaults);
  const fs::path own = home / "tmp" / ("quorbel-" + std::to_string(::getuid()));
  ASSERT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::is_empty(own));

  r = run({"permshot", (home / "perm.png").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto perm = pngSize(readFile(home / "perm.png"));
  EXPECT_EQ(perm.first, 440u);
  EXPECT_GT(perm.second, 100u);
  r = run({"permshot", (home / "missing" / "perm.png").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("permshot: не записал"), std::string::npos) << r.err;
}

TEST_F(ModesExecutable, AccessibilityProbesOnABrowserDesktop) {
  const std::string world = browserWorld(true);
  const auto parsed = [&](const char* name) {
    const std::string text = readFile(home / name);
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json.dump(), text) << name;  // sorted keys, no blanks
    return json;
  };
  Outcome r = run({"axclick", "com.google.Chrome", "New Tab", (home / "click.json").string()}, {world});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(home / "click.json"), R"({"pressed":true})");

  r = run({"axdump", (home / "dump.json").string()}, {world});
  EXPECT_EQ(r.status, 0) << r.err;
  auto json = parsed("dump.json");
  EXPECT_EQ(json["tabs"].size(), 20u);
  EXPECT_EQ(json["trusted"], true);

  r = run({"axattrs", "com.google.Chrome", "newTab", (home / "attrs.json").string()}, {world});
  EXPECT_EQ(r.status, 0) << r.err;
  json = parsed("attrs.json");
  ASSERT_FALSE(json["lines"].empty());
  EXPECT_NE(json.dump().find("id=newTab"), std::string::npos) << json.dump();

  r = run({"axwatch", "com.google.Chrome", "1", (home / "watch.json").string()}, {world});
  EXPECT_EQ(r.status, 0) << r.err;
  json = parsed("watch.json");
  ASSERT_EQ(json["lines"].size(), 1u);
  EXPECT_TRUE(json["lines"][0].get<std::string>().starts_with(
      "0.2 (+0.0 с от захвата) held=true active=Meet - abc-defg-hij - Microphone recording | "
      "Close omnibox=call.quorbel-selftest.localhost/room"))
      << json;
}

TEST_F(ModesExecutable, SiteTestKnowsTheSelfTestCallHostOnlyWithTheSwitchOne) {
  // The browser holds the microphone but plays nothing: only a call site
  // starts a call.
  const std::string world = browserWorld(false);
  const struct {
    const char* sites;
    bool started;
  } cases[] = {{"1", true}, {"1 ", false}, {"true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QUORBEL_SELFTEST_SITES=") + c.sites);
    const Outcome r = run({"sitetest", "5", (home / "site.json").string()},
                          {world, std::string("QUORBEL_SELFTEST_SITES=") + c.sites});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(home / "site.json");
    const auto report = nlohmann::json::parse(text);
    EXPECT_EQ(report.dump(), text);
    EXPECT_EQ(report["browser_seen"], true);
    EXPECT_EQ(report["started"], c.started) << text;
    if (c.started) {
      EXPECT_EQ(report["site"], "call.quorbel-selftest.localhost");
      EXPECT_EQ(report["site_kind"], 1);
      EXPECT_EQ(report["after_secs"], 1);
      EXPECT_EQ(report["trace"].size(), 2u);
    } else {
      EXPECT_FALSE(report.contains("site"));
      // About 0.7 s a pass for 5 s; the tab is read but its host is unknown.
      EXPECT_EQ(report["trace"].size(), 8u);
      EXPECT_NE(report["trace"].back().get<std::string>().find(
                    " kind=0 site=call.quorbel-selftest.localhost ev=0"),
                std::string::npos)
          << text;
    }
  }
  // Not a number: 15 s.
  Outcome r = run({"sitetest", "x", (home / "site.json").string()}, {world, "QUORBEL_SELFTEST_SITES=0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(nlohmann::json::parse(readFile(home / "site.json"))["trace"].size(), 22u);
  // A report that cannot be written keeps the status and says so.
  r = run({"sitetest", "1", (home / "missing" / "site.json").string()}, {world});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find((home / "missing" / "site.json").string()), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home / "missing"));
}

}  // namespace
}  // namespace quorbel::test
