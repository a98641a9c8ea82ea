// Tearing the uploader down while a server keeps it waiting: the request in
// flight and the pauses of the run end at once, what the journal holds stays,
// and the recording stays queued for the next start.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "desktop/capture/sidecar_file.h"
#include "tests/desktop/upload/uploader_fixture.h"
#include "tests/support/manual_upload_timer.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far longer than a stop needs (it wakes the transfer at once),
// far shorter than the 60 s a silent server holds a request without it.
constexpr auto kPrompt = 20s;

class UploaderQuitTest : public UploaderFixture {
 protected:
  // Tears the uploader down on a thread of its own, the main loop turning
  // meanwhile; true when it ended within kPrompt. Else `unblock` lets the
  // uploader go on, so that the test can end.
  bool tearDownPromptly(const std::function<void()>& unblock = {}) {
    auto gone = std::async(std::launch::async, [this] { uploader.reset(); });
    const bool ended = pump([&] { return gone.wait_for(0s) == std::future_status::ready; }, kPrompt);
    while (gone.wait_for(0s) != std::future_status::ready) {
      api.releaseHeld();
      ingest.releaseHeld();
      if (unblock) unblock();
      pump([&] { return gone.wait_for(0s) == std::future_status::ready; }, 100ms);
    }
    return ended;
  }
  std::vector<std::int64_t> journalParts(const fs::path& url) const {
    const auto meta = readMeta(url);
    if (!meta || !meta->upload) return {};
    const auto record = upload::UploadJournalRecord::fromJson(*meta->upload);
    return record ? record->doneParts : std::vector<std::int64_t>{};
  }
  bool deliveredWhole(const std::string& bytes) const {
    for (const auto& key : ingest.objectKeys()) {
      if (const auto object = ingest.objectFile(key); object && readFile(*object) == bytes) return true;
    }
    return false;
  }
};

TEST_F(UploaderQuitTest, ATeardownDuringAnUnansweredRequestEndsAtOnceAndTheNextStartDelivers) {
  struct Case {
    const char* name;
    std::function<void()> hang;
    bool atApi;                           // the request held is the API's, else the ingest's
    std::vector<std::int64_t> partsKept;  // in the journal once held, and after the teardown
  };
  const IngestReply held{.hold = true};
  const Case cases[] = {
      {"create", [this] { api.hold("POST", "/recordings"); }, true, {}},
      {"grant", [this, held] { ingest.scriptNext("grant", {held}); }, false, {}},
      // Parts 1 to 3 go out together; part 2 never gets its answer, part 4
      // follows part 1 or 3.
      {"part",
       [this, held] {
         ingest.script("part", [held, first = std::make_shared<bool>(true)](
                                     const IngestRequest& r) -> std::optional<IngestReply> {
           if (r.part != 2 || !*first) return std::nullopt;
           *first = false;
           return held;
         });
       },
       false,
       {1, 3, 4}},
      {"complete", [this, held] { ingest.scriptNext("complete", {held}); }, false,
       {1, 2, 3, 4}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = record("rec-" + std::to_string(n++) + ".m4a", 4 * 64 * 1024);
    const std::string bytes = readFile(url);
    const auto objects = ingest.objectKeys().size();
    c.hang();
    makeUploader();
    uploader->flushQueue();
    ASSERT_TRUE(pump([&] {
      const bool hung = c.atApi ? api.waitForHeld(1, 0ms) : ingest.waitForHeld(1, 0ms);
      return hung && journalParts(url) == c.partsKept;
    })) << "the request never reached the server";

    ASSERT_TRUE(tearDownPromptly()) << "the teardown waited for the server";
    EXPECT_EQ(queued(), std::vector<fs::path>{url}) << "the recording left the queue";
    EXPECT_EQ(journalParts(url), c.partsKept);
    EXPECT_EQ(ingest.objectKeys().size(), objects);

    // The server answers again: the next start sends the recording whole.
    api.releaseHeld();
    ingest.releaseHeld();
    ingest.script("part", nullptr);
    makeUploader();
    flushAndWait();
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(deliveredWhole(bytes)) << "the object differs from the recording";
    uploader.reset();
    ingest.clearLog();
  }
}

TEST_F(UploaderQuitTest, ATeardownWakesThePausesOfTheRun) {
  struct Case {
    const char* kind;  // answered with `status` every time
    int status;
  };
  // A grant the server cannot give now: the run's own back-off. A part the
  // storage fails: the part's retry back-off, on the part workers.
  const Case cases[] = {{"grant", 503}, {"part", 500}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto url = record("paused-" + std::to_string(n++) + ".m4a", 4 * 64 * 1024);
    ingest.script(c.kind, [status = c.status](const IngestRequest&) {
      return std::optional<IngestReply>(IngestReply{.status = status});
    });
    ManualUploadTimer pauses;
    auto env = environment();
    env.uploadTimer = &pauses;
    uploader = std::make_unique<Uploader>(std::move(env));
    uploader->flushQueue();
    ASSERT_TRUE(pump([&] { return pauses.waitForSleepers(1, 0ms); })) << "the run never paused";
    const auto before = pauses.nowSec();

    ASSERT_TRUE(tearDownPromptly([&] {
      ingest.script(c.kind, nullptr);
      pauses.advance(3600);
    })) << "the teardown waited out a pause";
    EXPECT_EQ(pauses.nowSec(), before) << "the pause ran out instead of being woken";
    EXPECT_EQ(queued(), std::vector<fs::path>{url});
    EXPECT_TRUE(ingest.objectKeys().empty());
    ingest.script(c.kind, nullptr);
    st.store.discard(url);
  }
}

}  // namespace
}  // namespace quorbel::test
