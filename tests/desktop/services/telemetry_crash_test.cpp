#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/desktop/services/telemetry_fixture.h"

extern char** environ;

namespace quorbel::test {
namespace {

// Runs the crash child with the info file and crash folder; answers its
// wait status.
int runChild(const std::filesystem::path& info, const std::filesystem::path& crashes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QUORBEL_BUNDLE_INFO=" + info.string());
  // The sanitizer's own report of the signal is noise here.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = QUORBEL_CRASH_CHILD;
  std::string folder = crashes.string();
  char* argv[] = {exe.data(), folder.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(TelemetryTest, ACrashIsWrittenByTheDyingProcessAndSentAtTheNextStart) {
  const auto crashes = dir / "crashes";
  const auto info = dir / "quorbel.info.json";
  writeFile(info, nlohmann::json{{"GlitchTipDSN", tracker.dsn()},
                                 {"QuorbelEnvironment", "crashtest"},
                                 {"CFBundleShortVersionString", "2.0"},
                                 {"CFBundleVersion", "5"}}
                      .dump());

  const int status = runChild(info, crashes);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  ASSERT_EQ(tracker.items().size(), 0u);  // nothing is sent by the dying process

  std::vector<std::filesystem::path> written;
  for (const auto& e : std::filesystem::directory_iterator(crashes)) written.push_back(e.path());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].extension(), ".crash");
  EXPECT_EQ(std::filesystem::status(written[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(readFile(written[0]).find("never-on-disk"), std::string::npos);

  startWith({{"GlitchTipDSN", tracker.dsn()}});
  ASSERT_TRUE(Telemetry::flush(10));
  const auto got = tracker.itemsOfType("event");
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0].payload;
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(e["release"], "quorbel-desktop@2.0+5");
  EXPECT_EQ(e["environment"], "crashtest");
  EXPECT_EQ(e["user"]["id"], "acc-crash");
  EXPECT_EQ(e["tags"]["logged_in"], "yes");
  ASSERT_EQ(e["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "перед падением");
  EXPECT_TRUE(e["timestamp"].is_number());
  EXPECT_FALSE(std::filesystem::exists(written[0]));  // sent once, then gone
}

TEST_F(TelemetryTest, ACrashReportStaysOnDiskUntilTheTrackerTakesIt) {
  const auto crashes = dir / "crashes";
  std::filesystem::create_directories(crashes);
  writeFile(crashes / "abc.crash", R"({"event_id":"abc","level":"fatal","timestamp":1})");
  writeFile(crashes / "torn.crash.tmp", R"({"event_id":"torn")");
  writeFile(crashes / "bad.crash", "not json");

  tracker.answerWith(503);
  Telemetry::start();
  ASSERT_TRUE(Telemetry::flush(10));
  Telemetry::stop();
  EXPECT_TRUE(std::filesystem::exists(crashes / "abc.crash"));
  EXPECT_FALSE(std::filesystem::exists(crashes / "torn.crash.tmp"));
  EXPECT_FALSE(std::filesystem::exists(crashes / "bad.crash"));

  tracker.answerWith(200);
  Telemetry::start();
  ASSERT_TRUE(Telemetry::flush(10));
  EXPECT_FALSE(std::filesystem::exists(crashes / "abc.crash"));
  ASSERT_EQ(tracker.itemsOfType("event").size(), 1u);
  EXPECT_EQ(tracker.itemsOfType("event")[0].payload["event_id"], "abc");
}

}  // namespace
}  // namespace quorbel::test
