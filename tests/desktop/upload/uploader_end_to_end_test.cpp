// The real uploader in a child process against the fake ingest service and a
// loopback API, killed outright at three moments and resumed by a fresh
// process: every recording arrives once, whole, and only what was missing is
// sent again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <cstring>
#include <random>
#include <set>

#include "desktop/capture/sidecar_file.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;

// Parts larger than a loopback socket's buffers, so a killed sender leaves a
// held part that never fully arrived.
constexpr std::int64_t kPartSize = 8 * 1024 * 1024;

class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) kill();
  }
  bool started() const { return pid_ > 0; }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(UploaderEndToEnd, KilledAtEveryStepItResumesAndDeliversEachRecordingOnce) {
  TempDir dir;
  const auto queue = dir / "recordings";
  const auto parts = dir / "parts";
  fs::create_directories(queue);
  std::map<std::string, std::string> recordings;  // name → bytes
  std::mt19937_64 random(3);
  for (int i = 1; i <= 5; ++i) {
    std::string bytes(static_cast<std::size_t>(kPartSize + 1000 * i), '\0');
    for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + k, &word, 8);
    }
    const std::string name = "rec-" + std::to_string(i) + ".m4a";
    writeFile(queue / name, bytes);
    writeMeta(RecordingMeta{.name = "Call " + std::to_string(i)}, queue / name);
    recordings[name] = bytes;
  }

  FakeIngest ingest(dir / "ingest", {.partSize = kPartSize});
  LoopbackServer api;
  std::mutex mutex;
  std::map<std::string, std::string> ids;  // Idempotency-Key → recording id
  api.on("POST", "/recordings", [&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    auto [it, fresh] = ids.emplace(r.header("Idempotency-Key"), "rid-" + std::to_string(ids.size()));
    (void)fresh;
    return ScriptedResponse{
        201, nlohmann::json{{"recording_id", it->second}, {"upload_token", "tok"}, {"size_limit", 0}}
                 .dump()};
  });
  const std::vector<std::string> args{UPLOADER_CHILD, api.baseUrl(), ingest.baseUrl(),
                                      queue.string(), parts.string()};

  // 1. Killed while its create call is held.
  api.hold("POST", "/recordings");
  {
    Child child(args);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(api.waitForHeld(1, std::chrono::seconds(30)));
    child.kill();
  }
  api.releaseHeld();

  // 2. Killed while a part is held mid-upload, the others landed.
  std::string cutUpload;
  ingest.script("part", [&](const IngestRequest& r) -> std::optional<IngestReply> {
    if (r.part != 1) return std::nullopt;
    std::lock_guard lock(mutex);
    cutUpload = r.uploadId;
    return IngestReply{.hold = true};
  });
  std::set<std::int64_t> storedAtCut;
  {
    Child child(args);
    ASSERT_TRUE(ingest.waitForHeld(1, std::chrono::seconds(30)));
    child.kill();
  }
  ingest.script("part", nullptr);
  ingest.releaseHeld();
  ASSERT_TRUE(ingest.waitForPartsIdle()) << "a part of the killed process was still being received";
  // A part it sent last may still sit in a connection the service has not
  // read yet: logged or stored after the count below, it would pass for one
  // the resumed process sent again.
  ASSERT_TRUE(ingest.waitForConnectionsDone()) << "a connection of the killed process stayed open";
  storedAtCut = ingest.storedParts(cutUpload);
  EXPECT_EQ(storedAtCut.count(1), 0u);
  ingest.clearLog();

  // 3. Killed after the service assembled an upload, before it answered.
  ingest.scriptNext("complete", {IngestReply{.holdAfterAnswer = true}});
  {
    Child child(args);
    ASSERT_TRUE(ingest.waitForHeld(1, std::chrono::seconds(30)));
    child.kill();
  }
  ingest.releaseHeld();

  // 4. A fresh process finishes the queue.
  {
    Child child(args);
    EXPECT_EQ(child.wait(), 0);
  }

  EXPECT_TRUE(fs::is_empty(queue) ||
              [&] {
                for (const auto& e : fs::directory_iterator(queue)) {
                  if (e.path().extension() == ".m4a") return false;
                }
                return true;
              }());
  EXPECT_TRUE(!fs::exists(parts) || fs::is_empty(parts));
  // One recording per key on the server, one assembled object per recording.
  EXPECT_EQ(ids.size(), 5u);
  std::multiset<std::string> objects;
  for (int n = 1; n <= 16; ++n) {
    if (auto object = ingest.objectFile("rec/obj-" + std::to_string(n))) objects.insert(readFile(*object));
  }
  ASSERT_EQ(objects.size(), 5u);
  for (const auto& [name, bytes] : recordings) EXPECT_EQ(objects.count(bytes), 1u) << name;
  // The cut upload resumed: what the storage already held was not sent again.
  int resent = 0;
  for (const auto& put : ingest.requests("part")) {
    resent += put.uploadId == cutUpload ? 1 : 0;
    if (put.uploadId == cutUpload) {
      EXPECT_EQ(storedAtCut.count(put.part), 0u) << put.part;
    }
  }
  EXPECT_EQ(resent, 2 - static_cast<int>(storedAtCut.size()));
}

}  // namespace
}  // namespace quorbel::test
