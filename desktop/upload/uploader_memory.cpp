// Memory given back to the system after uploads, and the warnings when an
// upload inflated it or it did not come back.
#include <cmath>

#include "desktop/services/telemetry.h"
#include "desktop/upload/uploader.h"
#include "desktop/upload/uploader_life.h"

namespace quorbel {

namespace {

constexpr std::uint64_t kPeakBytes = 15728640;     // 15 MiB
constexpr std::uint64_t kNotReturned = 10485760;   // 10 MiB
constexpr double kSlowReliefMs = 50.0;

double footprintMb(const std::optional<Uploader::Snapshot>& s) {
  return s ? Uploader::megabytes(static_cast<double>(s->footprint)) : -1.0;
}

double peakMb(const std::optional<Uploader::Snapshot>& s) {
  if (!s) return -1.0;
  return Uploader::megabytes(static_cast<double>(std::max<std::int64_t>(s->lifetimePeak, 0)));
}

}  // namespace

double Uploader::megabytes(double bytes) { return std::round(bytes / 1048576.0 * 10.0) / 10.0; }

nlohmann::json Uploader::memoryFields(const std::optional<Snapshot>& before,
                                      const std::optional<Snapshot>& after) {
  return {{"память_до_мб", footprintMb(before)},
          {"память_после_мб", footprintMb(after)},
          {"пик_жизни_до_мб", peakMb(before)},
          {"пик_жизни_после_мб", peakMb(after)}};
}

bool Uploader::peaked(const std::optional<Snapshot>& before, const std::optional<Snapshot>& after) {
  if (!before || !after) return false;
  return after->footprint > before->footprint && after->footprint - before->footprint > kPeakBytes;
}

bool Uploader::notReturned(std::optional<std::uint64_t> start, std::optional<std::uint64_t> after,
                           double ms) {
  const bool grew = start && after && *after > *start && *after - *start > kNotReturned;
  return grew || ms > kSlowReliefMs;
}

void Uploader::warnIfPeak(const std::optional<Snapshot>& before,
                          const std::optional<Snapshot>& after, const std::string& file) {
  if (!peaked(before, after)) return;
  nlohmann::json extra{{"файл", file}};
  extra.update(memoryFields(before, after));
  Telemetry::warn("отправка записи раздула память клиента", "upload.memory_peak", std::nullopt,
                  extra);
}

void Uploader::warnIfNotReturned(std::optional<std::uint64_t> start,
                                 std::optional<std::uint64_t> after, double ms) {
  if (!notReturned(start, after, ms)) return;
  Telemetry::warn("память после отправки не вернулась системе", "upload.memory_not_returned",
                  std::nullopt,
                  {{"начало_мб", start ? megabytes(static_cast<double>(*start)) : -1.0},
                   {"после_мб", after ? megabytes(static_cast<double>(*after)) : -1.0},
                   {"мс", ms}});
}

std::optional<platform::ProcessMemory::Relief> Uploader::relieveIfOwed(
    std::optional<std::uint64_t> startFootprint) {
  if (!reliefOwed_) return std::nullopt;
  const bool capturing =
      onMain<bool>([this] { return env_.captureProbe ? env_.captureProbe() : false; })
          .value_or(true);
  if (capturing) return std::nullopt;
  const auto before = env_.memorySnapshot();
  const auto relief = env_.relieveMemory();
  const auto after = env_.memorySnapshot();
  reliefOwed_ = false;
  ++reliefs_;
  Telemetry::crumb("память возвращена системе", "upload", Telemetry::Level::info,
                   {{"до_мб", footprintMb(before)},
                    {"после_мб", footprintMb(after)},
                    {"вернул_мб", static_cast<double>(relief.freedBytes) / 1048576.0},
                    {"мс", relief.ms}});
  warnIfNotReturned(startFootprint,
                    after ? std::optional<std::uint64_t>(after->footprint) : std::nullopt,
                    relief.ms);
  return relief;
}

}  // namespace quorbel
