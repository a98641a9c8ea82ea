#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace quorbel {

// What the services read of the recordings store: the queue of recordings
// waiting to upload, the space on its volume and whether a recording may
// start. None of these fails.
class RecordingsStoreView {
 public:
  struct DiskSpace {
    // Unknown capacity reads free = the largest value and total = 0.
    std::int64_t freeBytes = std::numeric_limits<std::int64_t>::max();
    std::int64_t totalBytes = 0;
  };
  struct CanRecord {
    bool ok = true;
    std::string reason;  // localised; empty when ok
  };

  // The two free-space limits: the volume must keep min(minFreeBytes,
  // total × minFreeFraction) free, and nothing when the total is unknown.
  static constexpr std::int64_t minFreeBytes = 2147483648;
  static constexpr double minFreeFraction = 0.1;
  static std::int64_t requiredFreeBytes(std::int64_t totalBytes) {
    if (totalBytes <= 0) return 0;
    const auto fraction =
        static_cast<std::int64_t>(static_cast<double>(totalBytes) * minFreeFraction);
    return fraction < minFreeBytes ? fraction : minFreeBytes;
  }

  virtual ~RecordingsStoreView() = default;

  // The recordings waiting in the queue.
  virtual std::vector<std::filesystem::path> list() = 0;
  // Their total size; a file that cannot be measured counts 0.
  virtual std::int64_t bytes(const std::vector<std::filesystem::path>& files) = 0;
  virtual DiskSpace diskSpace() = 0;
  virtual CanRecord canRecord() = 0;
  // The recordings parked as not a call.
  virtual std::vector<std::filesystem::path> notCallFiles() = 0;
};

}  // namespace quorbel
