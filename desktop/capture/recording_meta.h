#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorbel {

// The JSON sidecar of a queued recording. Dates are seconds since
// 2001-01-01T00:00:00Z, as stored. The upload journal record is kept as the
// JSON object the upload library reads and writes; the store only reads a
// few of its fields (see JournalFields).
struct RecordingMeta {
  std::string name;
  std::string eventID;
  std::optional<double> startedAt;
  std::optional<double> endedAt;
  std::string sourceKind;
  std::string sourceApp;
  std::optional<nlohmann::json> upload;
  // Judged not to be a call but still in the queue (it could not be moved):
  // never to be sent.
  bool notCall = false;
  // Set aside as broken, and why ("write_failed", "empty", "unfinished").
  std::string brokenReason;

  bool operator==(const RecordingMeta&) const = default;

  // Compact JSON; the four strings always, the optional fields only when present.
  std::string encode() const;
  // The sidecar's bytes read as JSON meta, else as legacy plain text; absent
  // when they are neither.
  static std::optional<RecordingMeta> parse(std::string_view bytes);
};

// The stored date of a point in time, and back.
double metaDate(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point fromMetaDate(double seconds);

// The fields of an upload journal record that the store reads. A record
// decodes only with an integer "size" and every other known key, when
// present, of its own JSON type.
struct JournalFields {
  std::int64_t size = 0;
  bool delivered = false;
  std::string rejected;
  std::int64_t manualAttempt = 0;
};
std::optional<JournalFields> readJournalFields(const nlohmann::json& record);

// The refusal code a record holds for a file of exactly `size` bytes.
std::optional<std::string> journalRefusalCode(const std::optional<JournalFields>& record,
                                              std::int64_t size);

}  // namespace quorbel
