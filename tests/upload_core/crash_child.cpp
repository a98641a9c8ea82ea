// Runs one upload of a file through the library, as the uploader would, so a
// test can kill it at a chosen moment: crash_child <ingest base> <file>
// <sidecar> <slice folder>.
#include <cstdio>
#include <memory>

#include "tests/support/sidecar_journal.h"
#include "tests/support/test_upload_run.h"
#include "upload_core/ingest_client.h"
#include "upload_core/upload_timer.h"

int main(int argc, char** argv) {
  using namespace quorbel;
  if (argc != 5) {
    std::fprintf(stderr, "usage: crash_child <base> <file> <sidecar> <slices>\n");
    return 2;
  }
  const upload::IngestClient client(std::make_shared<upload::HttpSession>(), argv[1], "child");
  const auto outcome = test::runTestUpload(test::TestUploadRun{
      client, argv[2], test::sidecarJournalStore(argv[3]), "tok", argv[4],
      upload::SystemUploadTimer::shared()});
  return outcome.kind == test::TestUploadOutcome::Kind::delivered ? 0 : 1;
}
