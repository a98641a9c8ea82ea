// Runs one direct upload of a file, with its journal in the recording's
// sidecar as the application keeps it, so a test can kill it at a chosen
// moment: crash_child <ingest base> <file> <slice folder>.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "desktop/capture/recordings_store.h"
#include "tests/support/file_part_ports.h"
#include "upload_core/direct_upload_run.h"
#include "upload_core/ingest_client.h"
#include "upload_core/upload_timer.h"

int main(int argc, char** argv) {
  using namespace quorbel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash_child <base> <file> <slices>\n");
    return 2;
  }
  const std::filesystem::path file = argv[2];
  const upload::IngestClient client(std::make_shared<upload::HttpSession>(), argv[1], "child");
  const RecordingsStore store;
  const auto journal = store.uploadJournal(file);
  const auto ports =
      test::directPorts(client, file, argv[3], journal, upload::SystemUploadTimer::shared());
  try {
    const auto result = upload::runDirectUpload(
        static_cast<std::int64_t>(std::filesystem::file_size(file)), journal, ports);
    return result.isDelivered() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
