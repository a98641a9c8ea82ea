#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorbel::upload {

// The manual-resend ladder as stored in a record.
struct ResendLadder {
  std::int64_t taken = 0;
  std::int64_t nextAt = 0;  // seconds since 1970
  bool locked = false;

  bool operator==(const ResendLadder&) const = default;
};

// The ladder's verdict on a resend asked for now.
struct Resend {
  enum class Kind { wait, locked, ready };
  Kind kind = Kind::ready;
  std::int64_t seconds = 0;  // with wait and locked

  static Resend wait(std::int64_t s) { return {Kind::wait, s}; }
  static Resend lockedFor(std::int64_t s) { return {Kind::locked, s}; }
  static Resend ready() { return {Kind::ready, 0}; }
  bool operator==(const Resend&) const = default;
};

Resend resendVerdict(const ResendLadder& ladder, std::int64_t now);
ResendLadder resendTaken(const ResendLadder& ladder, std::int64_t now);

// The lasting memory of one recording's direct upload, kept under "upload"
// in the recording's sidecar. JSON keys are the field names.
struct UploadJournalRecord {
  std::string objectKey;
  std::string uploadId;
  std::string sha256;
  std::int64_t size = 0;
  std::vector<std::int64_t> doneParts;  // ascending, without repeats
  bool delivered = false;
  bool deliveredMayDelete = false;
  std::string rejected;
  std::int64_t manualResends = 0;
  std::int64_t manualNextAt = 0;
  bool manualLocked = false;
  std::int64_t manualAttempt = 0;

  bool operator==(const UploadJournalRecord&) const = default;

  // A record for a file of `size` bytes with nothing else known yet.
  static UploadJournalRecord fresh(std::int64_t size);

  ResendLadder resendLadder() const { return {manualResends, manualNextAt, manualLocked}; }

  // All twelve keys, always.
  nlohmann::json toJson() const;
  // Nothing when "size" is missing or any present key holds the wrong JSON
  // type. Half a pair is dropped together with the acknowledged parts.
  static std::optional<UploadJournalRecord> fromJson(const nlohmann::json& json);
};

}  // namespace quorbel::upload
