// The real executable quitting while the server keeps its upload waiting (it
// accepted the request and never answers), or while a name lookup, the error
// tracker and a server all hang at once: the copy ends within 2 s of
// SIGTERM, the recording stays queued, and a start made during the quit is
// not lost: it waits for the copy that says it quits, then runs and sends
// the recording. A copy started beside a running one records and sends
// nothing that one does.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/services/api_client.h"
#include "desktop/services/keychain.h"
#include "tests/desktop/shell/call_home.h"
#include "tests/support/application_home.h"
#include "tests/support/temp_dir.h"
#include "tools/devserver/dev_server.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuitProcessTest : public ::testing::Test {
 protected:
  QuitProcessTest() {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    writeText(home / "world.json", R"({"devices": [], "processes": []})");
    writeText(home / "info.json", server.bundleInfo().dump());
    // Signed in as the demo is: the refresh token and the e-mail in the
    // session's keyring, where the application looks for them.
    const ServerConfig servers{server.authBase(), server.apiBase(), server.ingestBase(),
                               server.api().baseUrl()};
    const ApiClient api(servers, ServerConfig::session(), ServerConfig::plainSession(), "linux/1.0",
                        home.path());
    const auto tokens = api.login(kEmail, kPassword);
    EXPECT_TRUE(tokens.refreshToken.has_value());
    EXPECT_TRUE(Keychain::shared().set(tokens.refreshToken.value_or(""), "refresh"));
    EXPECT_TRUE(Keychain::shared().set(kEmail, "email"));
  }

  static void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  // A real recording waiting in the queue: three seconds of two tones.
  fs::path queueRecording() {
    const fs::path queue = home / "data" / "quorbel" / "recordings";
    fs::create_directories(queue);
    fs::permissions(home / "data" / "quorbel", fs::perms::owner_all);
    fs::permissions(queue, fs::perms::owner_all);
    const fs::path file = queue / "quit-call.m4a";
    EXPECT_TRUE(writeTwoTones(file));
    return file;
  }

  std::vector<std::string> env() const {
    // The session bus with the keyring the wrapper started.
    std::vector<std::string> out = applicationEnvironment(home.path(), {"DBUS_SESSION_BUS_ADDRESS", "PATH"});
    out.insert(out.end(), {"QUORBEL_SIM_WORLD=" + (home / "world.json").string(),
                           "QUORBEL_BUNDLE_INFO=" + (home / "info.json").string()});
    return out;
  }
  std::string log(const std::string& name) const { return textSoFar(home / name); }

  // The application pointed at its servers with changes to the info keys.
  void writeInfo(const nlohmann::json& changes) {
    nlohmann::json info = server.bundleInfo();
    info.update(changes);
    writeText(home / "info.json", info.dump());
  }

  static constexpr const char* kEmail = "quit@quorbel.example";
  static constexpr const char* kPassword = "quit-test-password";
  TempDir home;
  devserver::DevServer server{{.storeDir = home / "server", .email = kEmail, .password = kPassword}};
};

TEST_F(QuitProcessTest, QuitDuringAHungUploadIsPromptAndAStartMeanwhileSendsTheRecording) {
  const fs::path recording = queueRecording();
  const std::string bytes = textSoFar(recording);
  ASSERT_FALSE(bytes.empty());
  // The ingest accepts every grant request and answers none.
  server.ingest().script("grant", [](const IngestRequest&) {
    return std::optional<IngestReply>(IngestReply{.hold = true});
  });

  SpawnedProcess first(QUORBEL_BINARY, {}, env(), home / "first.log");
  ASSERT_TRUE(server.ingest().waitForHeld(1, 90s)) << log("first.log");

  TimedQuit quit(first);
  ASSERT_TRUE(quit.signalled());
  // The user starts the application again while the copy quits.
  SpawnedProcess second(QUORBEL_BINARY, {}, env(), home / "second.log");
  const auto status = quit.end(60s, "with a hung upload");
  EXPECT_EQ(status, 0) << log("first.log");
  EXPECT_LT(quit.milliseconds(), 2000) << log("first.log");
  EXPECT_NE(log("first.log").find("upload stopped by quit: quit-call.m4a"), std::string::npos)
      << log("first.log");
  EXPECT_TRUE(fs::exists(recording)) << "the recording left the queue";

  // The start made meanwhile took the lock and is sending the recording.
  ASSERT_TRUE(server.ingest().waitForHeld(2, 90s)) << log("second.log");
  EXPECT_FALSE(second.waitFor(0ms).has_value()) << log("second.log");
  server.ingest().script("grant", nullptr);
  server.ingest().releaseHeld();
  const bool delivered = eventually(
      [&] {
        for (const auto& key : server.ingest().objectKeys()) {
          const auto object = server.ingest().objectFile(key);
          if (object && textSoFar(*object) == bytes) return true;
        }
        return false;
      },
      90s);
  EXPECT_TRUE(delivered) << log("second.log");
  EXPECT_TRUE(eventually([&] { return !fs::exists(recording); }, 30s)) << log("second.log");
  EXPECT_EQ(second.stop(), 0) << log("second.log");
}

TEST_F(QuitProcessTest, QuitDuringAHungTokenRefreshIsPrompt) {
  const fs::path recording = queueRecording();
  // The queued recording needs a token; the refresh is taken and never answered.
  server.api().hold("POST", "/auth/refresh");

  SpawnedProcess copy(QUORBEL_BINARY, {}, env(), home / "refresh.log");
  ASSERT_TRUE(server.api().waitForHeld(1, 90s)) << log("refresh.log");

  TimedQuit quit(copy);
  ASSERT_TRUE(quit.signalled());
  const auto status = quit.end(60s, "with a hung token refresh");
  server.api().releaseHeld();
  EXPECT_EQ(status, 0) << log("refresh.log");
  EXPECT_LT(quit.milliseconds(), 2000) << log("refresh.log");
  EXPECT_TRUE(fs::exists(recording)) << "the recording left the queue";
}

TEST_F(QuitProcessTest, QuitWithAHungNameLookupTrackerAndServerTogetherIsPrompt) {
  const fs::path recording = queueRecording();
  // The upload's ingest is a name whose lookup never ends (a name server that
  // does not answer); the tracker and the choice sync's server accept and
  // never answer.
  writeInfo({{"QuorbelIngestBase", "https://ingest.stall.test"}});
  server.tracker().server().hold("POST", "/api/*");
  server.api().hold("PUT", "/me/capture-choices");
  auto environment = env();
  environment.push_back(std::string("LD_PRELOAD=") + QUORBEL_STALLING_LOOKUP);
  environment.push_back("QUORBEL_STALL_LOG=" + (home / "stalled.log").string());
  // The sanitizer's runtime is not first among the preloaded libraries.
  std::replace(environment.begin(), environment.end(), std::string("ASAN_OPTIONS=detect_leaks=0"),
               std::string("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"));

  SpawnedProcess copy(QUORBEL_BINARY, {}, environment, home / "hung.log");
  ASSERT_TRUE(eventually([&] { return log("stalled.log").find("ingest.stall.test") != std::string::npos; }, 90s))
      << log("hung.log");
  ASSERT_TRUE(server.tracker().server().waitForHeld(1, 90s)) << log("hung.log");
  ASSERT_TRUE(server.api().waitForHeld(1, 90s)) << log("hung.log");

  TimedQuit quit(copy);
  ASSERT_TRUE(quit.signalled());
  const auto status = quit.end(60s, "with a hung name lookup, tracker and server");
  server.tracker().server().releaseHeld();
  server.api().releaseHeld();
  EXPECT_EQ(status, 0) << log("hung.log");
  EXPECT_LT(quit.milliseconds(), 2000) << log("hung.log");
  EXPECT_TRUE(fs::exists(recording)) << "the recording left the queue";
}

TEST_F(QuitProcessTest, AStartWaitsForACopyThatSaysItQuitsAndRunsOnceItHasGone) {
  // The tracker accepts and never answers: the quit's reports take their
  // whole second, so the copy can be caught between saying it quits and
  // its end.
  server.tracker().server().hold("POST", "/api/*");
  const fs::path mark = home / "data" / "quorbel" / "single.quitting";
  const fs::path socket = home / "run" / "quorbel" / "single.sock";
  SpawnedProcess first(QUORBEL_BINARY, {}, env(), home / "first.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 90s)) << log("first.log");
  ASSERT_TRUE(server.tracker().server().waitForHeld(1, 90s)) << log("first.log");

  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(mark); }, 30s)) << log("first.log");
  // Frozen on its way out, its lock still held: it answers nobody.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  ASSERT_FALSE(first.waitFor(0ms).has_value()) << "it ended before it could be held up: " << log("first.log");
  EXPECT_EQ(textSoFar(mark), std::to_string(first.pid()));

  SpawnedProcess start(QUORBEL_BINARY, {}, env(), home / "start.log");
  const std::string waits = "работающая копия " + std::to_string(first.pid()) + " уходит, ждём метку";
  ASSERT_TRUE(eventually([&] { return log("start.log").find(waits) != std::string::npos; }, 60s))
      << log("start.log");
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(first.waitFor(30s), 0) << log("first.log");
  server.tracker().server().releaseHeld();

  // The start made meanwhile took the lock and runs.
  EXPECT_TRUE(eventually([&] { return log("start.log").find("звук:") != std::string::npos; }, 60s))
      << log("start.log");
  EXPECT_TRUE(eventually([&] { return fs::exists(socket); }, 30s)) << log("start.log");
  EXPECT_FALSE(start.waitFor(0ms).has_value()) << log("start.log");
  EXPECT_FALSE(fs::exists(mark)) << "the mark of the copy that went";
  EXPECT_EQ(start.stop(), 0) << log("start.log");
}

// A start beside a running copy, with arguments it does not take
// for itself: it runs without the lock, and neither records the call the
// running copy records nor sends the queue that copy sends. "--help" and
// "--version" meanwhile answer and end.
TEST_F(QuitProcessTest, ACopyBesideTheRunningOneNeitherRecordsNorSendsWhatThatOneDoes) {
  const fs::path recording = queueRecording();
  const std::string bytes = textSoFar(recording);
  // A call application holds the microphone from 2 s after each start on.
  writeText(home / "call.json", callWorld(2));
  auto environment = env();
  for (auto& variable : environment) {
    if (variable.starts_with("QUORBEL_SIM_WORLD=")) variable = "QUORBEL_SIM_WORLD=" + (home / "call.json").string();
  }
  const fs::path partial = home / "data" / "quorbel" / "recordings" / "partial";
  const auto recordingsInProgress = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(partial, ec)) n += entry.path().extension() == ".m4a";
    return n;
  };
  // The running copy's send of the queue waits at the ingest.
  server.ingest().script("grant", [](const IngestRequest&) {
    return std::optional<IngestReply>(IngestReply{.hold = true});
  });

  SpawnedProcess first(QUORBEL_BINARY, {}, environment, home / "first.log");
  ASSERT_TRUE(server.ingest().waitForHeld(1, 90s)) << log("first.log");
  ASSERT_TRUE(eventually([&] { return recordingsInProgress() == 1; }, 60s)) << log("first.log");
  const std::string pid = std::to_string(first.pid());

  SpawnedProcess beside(QUORBEL_BINARY, {"background"}, environment, home / "beside.log");
  EXPECT_TRUE(eventually(
      [&] { return log("beside.log").find("очередь отправляет другая копия программы (" + pid) != std::string::npos; },
      90s))
      << log("beside.log");
  EXPECT_TRUE(eventually(
      [&] { return log("beside.log").find("созвон пишет другая копия программы (" + pid) != std::string::npos; },
      90s))
      << log("beside.log");
  for (const char* arg : {"--help", "--version"}) {
    SpawnedProcess answer(QUORBEL_BINARY, {arg}, environment, home / (std::string(arg) + ".log"));
    EXPECT_EQ(answer.waitFor(30s), 0) << arg << ": " << log(std::string(arg) + ".log");
    EXPECT_EQ(log(std::string(arg) + ".log").find("звук:"), std::string::npos) << "no application started";
  }
  EXPECT_EQ(recordingsInProgress(), 1u) << "one call, one recording";
  EXPECT_EQ(server.ingest().requests("grant").size(), 1u) << "the queue is sent once";

  server.ingest().script("grant", nullptr);
  server.ingest().releaseHeld();
  const auto delivered = [&] {
    std::size_t n = 0;
    for (const auto& key : server.ingest().objectKeys()) {
      const auto object = server.ingest().objectFile(key);
      n += object && textSoFar(*object) == bytes;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return delivered() == 1; }, 90s)) << log("first.log");
  EXPECT_EQ(beside.stop(), 0) << log("beside.log");
  EXPECT_EQ(first.stop(), 0) << log("first.log");
  EXPECT_EQ(delivered(), 1u);
  EXPECT_EQ(log("beside.log").find("upload ok"), std::string::npos) << log("beside.log");
}

}  // namespace
}  // namespace quorbel::test
