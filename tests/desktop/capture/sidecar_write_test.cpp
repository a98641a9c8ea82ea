// How far a sidecar write goes: a write killed after any of its steps leaves
// the old record or the new one, a durable write flushes the file before the
// rename and the folder after it, and the upload journal writes durably what
// a power cut must not take back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/capture/recording_meta.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/capture/sidecar_file.h"
#include "tests/support/temp_dir.h"
#include "upload_core/upload_journal_record.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;
using Step = SidecarStep;

RecordingMeta metaNamed(const std::string& name) {
  RecordingMeta meta;
  meta.name = name;
  meta.upload = upload::UploadJournalRecord::fresh(1000).toJson();
  return meta;
}

// Every step of every sidecar write while it lives.
class StepLog {
 public:
  StepLog() {
    setSidecarStepObserver([this](Step step) {
      std::lock_guard lock(mutex_);
      steps_.push_back(step);
    });
  }
  ~StepLog() { setSidecarStepObserver({}); }
  std::vector<Step> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Step> steps_;
};

class SidecarWriteTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path recording = dir / "rec-B.m4a";
};

TEST_F(SidecarWriteTest, AWriteKilledAfterAnyStepLeavesTheOldOrTheNewRecord) {
  const RecordingMeta before = metaNamed("before");
  const RecordingMeta after = metaNamed("after");
  struct Case {
    SidecarWrite mode;
    Step killedAfter;
    bool leavesNew;
  };
  const Case cases[] = {
      {SidecarWrite::durable, Step::tempWritten, false},  {SidecarWrite::durable, Step::tempSynced, false},
      {SidecarWrite::durable, Step::renamed, true},       {SidecarWrite::durable, Step::folderSynced, true},
      {SidecarWrite::replaceOnly, Step::tempWritten, false}, {SidecarWrite::replaceOnly, Step::renamed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << ", killed after step "
                                      << static_cast<int>(c.killedAfter));
    ASSERT_TRUE(writeMeta(before, recording));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setSidecarStepObserver([&c](Step step) {
        if (step == c.killedAfter) ::raise(SIGKILL);
      });
      writeMeta(after, recording, c.mode);
      ::_exit(0);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write never reached the step";
    EXPECT_EQ(readMeta(recording), c.leavesNew ? after : before);
  }
}

TEST_F(SidecarWriteTest, ADurableWriteFlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  StepLog log;
  ASSERT_TRUE(writeMeta(metaNamed("a"), recording, SidecarWrite::durable));
  EXPECT_EQ(log.take(), (std::vector<Step>{Step::tempWritten, Step::tempSynced, Step::renamed, Step::folderSynced}));
  ASSERT_TRUE(writeMeta(metaNamed("b"), recording, SidecarWrite::replaceOnly));
  EXPECT_EQ(log.take(), (std::vector<Step>{Step::tempWritten, Step::renamed}));
}

// The receipt, a refusal and a claimed resend send the file twice or never
// when a power cut takes them back; the pair and the parts only repeat work.
TEST_F(SidecarWriteTest, TheJournalWritesDurablyWhatASendHangsOn) {
  const RecordingsStore store;
  const std::vector<Step> durable{Step::tempWritten, Step::tempSynced, Step::renamed, Step::folderSynced};
  const std::vector<Step> replaced{Step::tempWritten, Step::renamed};
  struct Case {
    const char* name;
    bool refused;  // a resend can only be claimed on a refusal
    std::function<void(const upload::UploadJournalStore&)> write;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the pair", false, [](auto& j) { j.rememberPair("k", "u"); }, replaced},
      {"a part", false, [](auto& j) { j.notePart(1); }, replaced},
      {"the receipt", false, [](auto& j) { j.markDelivered(false); }, durable},
      {"a refusal", false, [](auto& j) { j.markRejected("too_big"); }, durable},
      {"a claimed resend", true, [](auto& j) { j.claimManualResend(1000); }, durable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeMeta(metaNamed("call"), recording));
    const auto journal = store.uploadJournal(recording);
    if (c.refused) {
      ASSERT_TRUE(journal.markRejected("too_big"));
    }
    StepLog log;
    c.write(journal);
    EXPECT_EQ(log.take(), c.steps);
  }
}

}  // namespace
}  // namespace quorbel
