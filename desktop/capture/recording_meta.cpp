#include "desktop/capture/recording_meta.h"

#include <cmath>
#include <cstdint>

#include "upload_core/upload_rules.h"

namespace quorbel {

namespace {

// Seconds from 1970 to 2001, the epoch of stored dates.
constexpr double kReferenceEpoch = 978307200.0;

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A string field: absent or null gives empty; another type fails.
bool readString(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readDate(const nlohmann::json& object, const char* key, std::optional<double>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return std::isfinite(*out);
}

}  // namespace

std::string RecordingMeta::encode() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["eventID"] = eventID;
  if (startedAt) out["startedAt"] = *startedAt;
  if (endedAt) out["endedAt"] = *endedAt;
  out["sourceKind"] = sourceKind;
  out["sourceApp"] = sourceApp;
  if (upload) out["upload"] = *upload;
  if (notCall) out["notCall"] = true;
  if (!brokenReason.empty()) out["brokenReason"] = brokenReason;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<RecordingMeta> RecordingMeta::parse(std::string_view bytes) {
  nlohmann::json object = nlohmann::json::parse(bytes, nullptr, false);
  if (object.is_object()) {
    RecordingMeta meta;
    const bool ok = readString(object, "name", meta.name) &&
                    readString(object, "eventID", meta.eventID) &&
                    readDate(object, "startedAt", meta.startedAt) &&
                    readDate(object, "endedAt", meta.endedAt) &&
                    readString(object, "sourceKind", meta.sourceKind) &&
                    readString(object, "sourceApp", meta.sourceApp);
    if (ok) {
      auto upload = object.find("upload");
      if (upload != object.end() && readJournalFields(*upload)) meta.upload = *upload;
      if (auto mark = object.find("notCall"); mark != object.end() && mark->is_boolean()) {
        meta.notCall = mark->get<bool>();
      }
      if (auto reason = object.find("brokenReason"); reason != object.end() && reason->is_string()) {
        meta.brokenReason = reason->get<std::string>();
      }
      return meta;
    }
  }
  const std::string_view text = validUtf8(bytes) ? upload::trimWhitespace(bytes) : std::string_view{};
  if (text.empty()) return std::nullopt;
  RecordingMeta legacy;
  legacy.name = std::string(text);
  return legacy;
}

double metaDate(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count() - kReferenceEpoch;
}

std::chrono::system_clock::time_point fromMetaDate(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds + kReferenceEpoch)));
}

std::optional<JournalFields> readJournalFields(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto size = record.find("size");
  if (size == record.end() || !size->is_number_integer()) return std::nullopt;
  for (const char* key : {"objectKey", "uploadId", "sha256", "rejected"}) {
    auto it = record.find(key);
    if (it != record.end() && !it->is_string()) return std::nullopt;
  }
  // A size beyond the 64-bit range is refused, as the upload library does.
  const auto fits = [](const nlohmann::json& n) {
    return n.is_number_integer() &&
           (!n.is_number_unsigned() ||
            n.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  };
  if (!fits(*size)) return std::nullopt;
  for (const char* key : {"manualResends", "manualNextAt", "manualAttempt"}) {
    auto it = record.find(key);
    if (it != record.end() && !it->is_number_integer()) return std::nullopt;
  }
  for (const char* key : {"delivered", "deliveredMayDelete", "manualLocked"}) {
    auto it = record.find(key);
    if (it != record.end() && !it->is_boolean()) return std::nullopt;
  }
  if (auto parts = record.find("doneParts"); parts != record.end()) {
    if (!parts->is_array()) return std::nullopt;
    for (const auto& p : *parts) {
      if (!p.is_number_integer()) return std::nullopt;
    }
  }
  JournalFields fields;
  fields.size = size->get<std::int64_t>();
  fields.delivered = record.value("delivered", false);
  fields.rejected = record.value("rejected", std::string());
  // A count beyond the 64-bit range reads as its end, as the upload library
  // reads it: both must name the same attempt.
  if (auto attempt = record.find("manualAttempt"); attempt != record.end()) {
    fields.manualAttempt = fits(*attempt) ? attempt->get<std::int64_t>() : INT64_MAX;
  }
  return fields;
}

std::optional<std::string> journalRefusalCode(const std::optional<JournalFields>& record,
                                              std::int64_t size) {
  if (!record || record->size != size || record->rejected.empty()) return std::nullopt;
  return record->rejected;
}

}  // namespace quorbel
