#include "platform/process/process_memory.h"

#include <malloc.h>
#include <time.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace quorbel::platform::ProcessMemory {

namespace {

// "VmRSS:\t  1234 kB" → 1234 × 1024
std::optional<std::int64_t> field(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::int64_t kib = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    // No real process holds 8 EiB; a larger figure is not a reading.
    if (ec != std::errc() || kib < 0 || kib > INT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

double boottimeMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

std::optional<Snapshot> parseStatus(std::string_view status) {
  const auto rss = field(status, "VmRSS");
  const auto hwm = field(status, "VmHWM");
  if (!rss) return std::nullopt;
  Snapshot s;
  s.footprint = static_cast<std::uint64_t>(*rss);
  // The peak is sampled separately by the kernel; it never reads below now.
  s.lifetimePeak = std::max(hwm.value_or(*rss), *rss);
  return s;
}

std::optional<Snapshot> snapshot() {
  std::ifstream in("/proc/self/status");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parseStatus(text.str());
}

Relief relieve(const ReliefProbes& probes) {
  const auto before = probes.snapshot();
  const double start = probes.clockMs();
  probes.trim();
  const double end = probes.clockMs();
  const auto after = probes.snapshot();
  Relief r;
  r.ms = end - start;
  if (before && after && before->footprint > after->footprint) {
    r.freedBytes = static_cast<std::int64_t>(before->footprint - after->footprint);
  }
  return r;
}

Relief relieve() {
  return relieve({[] { return snapshot(); }, [] { ::malloc_trim(0); }, boottimeMs});
}

}  // namespace quorbel::platform::ProcessMemory
