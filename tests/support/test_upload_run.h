#pragma once

#include <filesystem>
#include <string>

#include "upload_core/decision_types.h"
#include "upload_core/ingest_client.h"
#include "upload_core/upload_journal_store.h"
#include "upload_core/upload_timer.h"

namespace quorbel::test {

// A compact direct upload for driving the library end to end against the
// fake ingest service: resume check, grant, parts, complete, each reply
// judged by decideUpload and carried out on the journal.
struct TestUploadRun {
  const upload::IngestClient& client;
  std::filesystem::path file;
  upload::UploadJournalStore journal;
  std::string token;
  std::filesystem::path sliceDir;
  upload::UploadTimer& timer;
  int maxSteps = 64;
};

struct TestUploadOutcome {
  enum class Kind { delivered, refused, stopped, failed };
  Kind kind = Kind::failed;
  upload::UploadAction action = upload::UploadAction::retryLater;  // the one that ended it
  std::string code;  // refusal code, or what failed
  bool deleteLocalCopy = false;
  int requests = 0;  // grant and complete requests made
};

TestUploadOutcome runTestUpload(const TestUploadRun& run);

}  // namespace quorbel::test
