#include "upload_core/upload_journal_record.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "upload_core/upload_rules.h"

namespace quorbel::upload {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Stored values come from a file that may be damaged: saturate, never wrap.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kInt64Max : kInt64Min;
  return out;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kInt64Max : kInt64Min;
  return out;
}

// JSON integers only: nlohmann keeps unsigned and signed apart, and a
// positive number above the signed range does not fit a 64-bit field.
bool readInt(const nlohmann::json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kInt64Max)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace

Resend resendVerdict(const ResendLadder& ladder, std::int64_t now) {
  const std::int64_t d = saturatingSub(ladder.nextAt, now);
  if (d >= 1 && d <= UploadRules::manualResendLockoutSec) {
    return ladder.locked ? Resend::lockedFor(d) : Resend::wait(d);
  }
  return Resend::ready();
}

ResendLadder resendTaken(const ResendLadder& ladder, std::int64_t now) {
  const auto& steps = UploadRules::manualResendBackoffSec;
  const std::int64_t r = ladder.taken;
  if (r >= 0 && r < static_cast<std::int64_t>(steps.size())) {
    return {r + 1, saturatingAdd(now, steps[static_cast<std::size_t>(r)]), false};
  }
  // Six steps used up (or a count that makes no sense): the lockout.
  return {0, saturatingAdd(now, UploadRules::manualResendLockoutSec), true};
}

UploadJournalRecord UploadJournalRecord::fresh(std::int64_t size) {
  UploadJournalRecord record;
  record.size = size;
  return record;
}

nlohmann::json UploadJournalRecord::toJson() const {
  return nlohmann::json{
      {"objectKey", objectKey},
      {"uploadId", uploadId},
      {"sha256", sha256},
      {"size", size},
      {"doneParts", doneParts},
      {"delivered", delivered},
      {"deliveredMayDelete", deliveredMayDelete},
      {"rejected", rejected},
      {"manualResends", manualResends},
      {"manualNextAt", manualNextAt},
      {"manualLocked", manualLocked},
      {"manualAttempt", manualAttempt},
  };
}

std::optional<UploadJournalRecord> UploadJournalRecord::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  UploadJournalRecord record;
  bool ok = true;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = json.find(key); it != json.end()) {
      if (it->is_string()) out = it->get<std::string>();
      else ok = false;
    }
  };
  auto integer = [&](const char* key, std::int64_t& out) {
    if (auto it = json.find(key); it != json.end() && !readInt(*it, out)) ok = false;
  };
  // Counters and times beyond the 64-bit range read as its end, as the
  // recordings store reads them; only the size must be exact.
  auto clamped = [&](const nlohmann::json& value, std::int64_t& out) {
    if (value.is_number_unsigned() && !readInt(value, out)) {
      out = kInt64Max;
      return true;
    }
    return readInt(value, out);
  };
  auto counter = [&](const char* key, std::int64_t& out) {
    if (auto it = json.find(key); it != json.end() && !clamped(*it, out)) ok = false;
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = json.find(key); it != json.end()) {
      if (it->is_boolean()) out = it->get<bool>();
      else ok = false;
    }
  };

  if (!json.contains("size")) return std::nullopt;
  text("objectKey", record.objectKey);
  text("uploadId", record.uploadId);
  text("sha256", record.sha256);
  integer("size", record.size);
  if (auto it = json.find("doneParts"); it != json.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& part : *it) {
      std::int64_t n = 0;
      if (!clamped(part, n)) return std::nullopt;
      record.doneParts.push_back(n);
    }
  }
  flag("delivered", record.delivered);
  flag("deliveredMayDelete", record.deliveredMayDelete);
  text("rejected", record.rejected);
  counter("manualResends", record.manualResends);
  counter("manualNextAt", record.manualNextAt);
  flag("manualLocked", record.manualLocked);
  counter("manualAttempt", record.manualAttempt);
  if (!ok) return std::nullopt;

  if (record.objectKey.empty() != record.uploadId.empty()) {
    record.objectKey.clear();
    record.uploadId.clear();
    record.doneParts.clear();
  }
  return record;
}

}  // namespace quorbel::upload
