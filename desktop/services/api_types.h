#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel {

// A reply body that does not have the shape its call expects.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using WallTime = std::chrono::system_clock::time_point;

// Tokens as the auth server hands them out. Every field may be missing; the
// account decides what a reply without one means.
struct TokenPair {
  std::optional<std::string> accessToken;   // "access_token"
  std::optional<std::string> refreshToken;  // "refresh_token"
  std::optional<std::int64_t> expiresIn;    // "expires_in", seconds
  std::optional<bool> mfaRequired;          // "mfa_required"

  // Missing and null fields are absent; a field of another JSON type, or a
  // body that is not a JSON object, throws DecodeError.
  static TokenPair decode(const std::string& body);
};

// The reply of creating a recording; every field is required.
struct CreateResult {
  std::string recordingID;  // "recording_id"
  std::string uploadToken;  // "upload_token"
  std::int64_t sizeLimit = 0;  // "size_limit"

  static CreateResult decode(const std::string& body);
};

// What the create call reads of a recording's sidecar.
struct RecordingFacts {
  std::optional<WallTime> startedAt;
  std::optional<WallTime> endedAt;
  std::string sourceKind;
  std::string sourceApp;
  std::string eventID;
};

// One capture choice on the wire; every field is text and required.
struct ChoiceWire {
  std::string kind;       // "app" or "site"
  std::string key;
  std::string choice;     // "unasked", "record" or "never"
  std::string updatedAt;  // "updated_at", ISO 8601

  bool operator==(const ChoiceWire&) const = default;
};

// {"choices": [...]}, the request and the reply of the choice sync.
nlohmann::ordered_json encodeChoices(const std::vector<ChoiceWire>& choices);
std::vector<ChoiceWire> decodeChoices(const std::string& body);

struct MeetingCandidate {
  std::string eventID;  // "event_id"
  std::string title;
  bool operator==(const MeetingCandidate&) const = default;
};

// The calendar's guess at a recording's meeting; every field may be absent.
struct MeetingMatch {
  std::optional<std::vector<MeetingCandidate>> candidates;
  std::optional<std::string> pick;
  std::optional<bool> askUser;  // "ask_user"

  static MeetingMatch decode(const std::string& body);
};

// "2024-05-01T09:30:00Z": UTC, whole seconds.
std::string iso8601(WallTime time);
// The fixed date form of HTTP headers ("Tue, 07 May 2024 10:00:00 GMT");
// absent when the text does not match it.
std::optional<WallTime> httpDate(const std::string& text);

}  // namespace quorbel
