#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorbel::bench {

// A folder under /tmp for the benchmark's big files, removed when it ends.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` pseudo-random bytes to `file` and reads them back once so
// that every contender starts from a warm page cache.
void makeFile(const std::filesystem::path& file, std::int64_t bytes);

// Runs a command to its end; seconds of wall time, or a negative number when
// it could not run or failed.
double runCommand(const std::vector<std::string>& args);

// The process's peak resident memory in KiB, and a reset of that peak.
long peakRssKib();
void resetPeakRss();

}  // namespace quorbel::bench
