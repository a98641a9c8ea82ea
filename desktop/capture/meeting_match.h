#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel {

// One calendar event that overlaps a recording.
struct MeetingCandidate {
  std::string event_id;
  std::string title;
  bool operator==(const MeetingCandidate&) const = default;
};

// The server's answer to matching a recording with the calendar.
struct MeetingMatch {
  std::optional<std::vector<MeetingCandidate>> candidates;
  std::optional<std::string> pick;
  std::optional<bool> ask_user;
  bool operator==(const MeetingMatch&) const = default;

  // Absent when the reply does not decode: not an object, a present key of
  // the wrong type, or a candidate without its id or title.
  static std::optional<MeetingMatch> decode(const nlohmann::json& reply);
  // Optional fields are left out when absent.
  nlohmann::json encode() const;
};

}  // namespace quorbel
