// The real executable given each mode word, with a private home and a
// simulated world in virtual time: status, key lines, the verdict file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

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

  Outcome run(std::vector<std::string> args) {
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

  TempDir home;
};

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
  const std::string png = readFile(home / "guide.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  r = run({"axguideshot", (home / "missing" / "guide.png").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("axguideshot: не записал"), std::string::npos) << r.err;

  r = run({"axprobe", "org.example.none", (home / "probe.json").string()});
  EXPECT_EQ(r.status, 2);
  const auto probe = nlohmann::json::parse(readFile(home / "probe.json"));
  EXPECT_EQ(probe["app"], "not running");
}

}  // namespace
}  // namespace quorbel::test
