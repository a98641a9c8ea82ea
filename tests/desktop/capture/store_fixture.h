#pragma once

#include <filesystem>
#include <string>

#include "desktop/capture/recordings_store.h"
#include "platform/notify_center/notification_center.h"
#include "platform/runloop/clock.h"
#include "tests/desktop/capture/report_log.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {

// A recordings store over a temporary folder, with a manual clock, a private
// notification centre and a scripted volume.
class StoreFixture {
 public:
  StoreFixture();

  // A file of `size` bytes (sparse, so gigabytes cost nothing).
  std::filesystem::path makeFile(const std::filesystem::path& path, std::int64_t size = 100);
  std::filesystem::path queued(const std::string& name, std::int64_t size = 100) {
    return makeFile(queue / name, size);
  }
  void writeSidecar(const std::filesystem::path& recording, const std::string& text);
  // A sidecar holding only an upload journal record.
  void writeJournal(const std::filesystem::path& recording, const nlohmann::json& record);
  // Sets a file's modification time to `days` before the store's now.
  void age(const std::filesystem::path& file, double days);
  // Writes `seconds` of real audio with the AAC writer.
  void writeAudio(const std::filesystem::path& file, double seconds);

  TempDir dir;
  std::filesystem::path queue = dir / "recordings";
  platform::ManualClock clock{1000.0, std::chrono::system_clock::now()};
  ReportLog log;
  platform::NotificationCenter center;
  int queueChanges = 0;
  platform::NotificationCenter::Observation observation;
  std::optional<DiskSpace> volume;  // absent: unreadable
  bool slept = false;
  RecordingsStore store;
};

}  // namespace quorbel::test
