// A sender killed outright in the middle of its parts loses nothing: the next
// run from the same sidecar sends only what the storage is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "desktop/capture/recordings_store.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/file_part_ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_upload_timer.h"
#include "upload_core/direct_upload_run.h"

extern char** environ;

namespace quorbel::upload {
namespace {

// Parts larger than a loopback socket's buffers, so a killed sender leaves
// parts that never fully arrived.
constexpr std::int64_t kPartSize = 8 * 1024 * 1024;
constexpr std::int64_t kParts = 8;
constexpr std::int64_t kAnswered = 3;  // parts the storage acknowledges before the kill

pid_t spawnChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

TEST(CrashResume, AKilledSenderResumesWithOnlyTheMissingParts) {
  test::TempDir dir;
  const auto file = dir / "call.m4a";
  const auto sidecar = sidecarPath(file);
  const auto slices = dir / "slices";
  std::filesystem::create_directories(slices);
  std::mt19937_64 random(5);
  std::string bytes(static_cast<std::size_t>(kParts * kPartSize - 999), '\0');
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  test::writeFile(file, bytes);
  test::writeFile(sidecar, R"({"name": "call"})");

  test::FakeIngest ingest(dir / "store", {.partSize = kPartSize});
  ingest.script("part", [](const test::IngestRequest& r) -> std::optional<test::IngestReply> {
    if (r.part > kAnswered) return test::IngestReply{.hold = true};
    return std::nullopt;
  });

  const pid_t child =
      spawnChild({UPLOAD_CRASH_CHILD, ingest.baseUrl(), file.string(), slices.string()});
  ASSERT_GT(child, 0);
  // Three parts hang mid-body: the sender is in the middle of its parts.
  const bool busy = ingest.waitForHeld(3);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(WIFSIGNALED(status));
  ingest.script("part", nullptr);
  ingest.releaseHeld();
  // The held parts now end as far as their bytes got before the kill.
  ASSERT_TRUE(ingest.waitForPartsIdle());

  // The sidecar survived whole, with the acknowledged parts noted.
  const RecordingsStore recordings;
  const auto store = recordings.uploadJournal(file);
  const auto record = store.read();
  ASSERT_TRUE(record);
  std::vector<std::int64_t> answered(kAnswered);
  std::iota(answered.begin(), answered.end(), 1);
  EXPECT_EQ(record->doneParts, answered);
  EXPECT_FALSE(record->uploadId.empty());
  const std::string uploadId = record->uploadId;
  const auto stored = ingest.storedParts(uploadId);
  for (const auto part : record->doneParts) EXPECT_EQ(stored.count(part), 1u) << part;
  EXPECT_NE(test::readFile(sidecar).find("\"name\""), std::string::npos);

  ingest.clearLog();
  test::VirtualUploadTimer timer;
  const IngestClient client(std::make_shared<HttpSession>(), ingest.baseUrl(), "v");
  const auto result = runDirectUpload(static_cast<std::int64_t>(bytes.size()), store,
                                      test::directPorts(client, file, slices, store, timer));
  ASSERT_TRUE(result.isDelivered());

  std::vector<std::int64_t> sent;
  for (const auto& put : ingest.requests("part")) {
    EXPECT_EQ(put.uploadId, uploadId);
    sent.push_back(put.part);
  }
  std::sort(sent.begin(), sent.end());
  std::vector<std::int64_t> missing;
  for (std::int64_t n = 1; n <= kParts; ++n) {
    if (stored.count(n) == 0) missing.push_back(n);
  }
  EXPECT_GE(missing.size(), static_cast<std::size_t>(kParts - kAnswered - 3));
  EXPECT_EQ(sent, missing);

  const auto completes = ingest.requests("complete");
  ASSERT_FALSE(completes.empty());
  const auto key = nlohmann::json::parse(completes.back().body)["object_key"].get<std::string>();
  const auto object = ingest.objectFile(key);
  ASSERT_TRUE(object);
  const std::string assembled = test::readFile(*object);
  EXPECT_EQ(assembled.size(), bytes.size());
  EXPECT_TRUE(assembled == bytes) << "the assembled object differs from the file";
}

}  // namespace
}  // namespace quorbel::upload
