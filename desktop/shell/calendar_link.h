#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/services/api_types.h"
#include "platform/notifications/user_notifications.h"

namespace quorbel {

class RecordingsStore;

// Links a recording to the user's calendar meeting: records the start and
// source in its sidecar, asks the server which event the call belongs to,
// and links it at once, offers the user a choice of at most two events, or
// leaves it unlinked. The user's answer is written back into the sidecar.
namespace CalendarLink {

inline constexpr const char* kCategory = "quorbel.meeting";
inline constexpr const char* kPickPrefix = "quorbel.meeting.pick.";
inline constexpr const char* kNotThis = "quorbel.meeting.not-this";

struct MeetingOutcome {
  enum class Kind { choose, linked, unlinked };
  Kind kind = Kind::unlinked;
  std::vector<MeetingCandidate> candidates;  // with choose
  std::string title;                         // with linked
};

// What the link needs of the rest of the application.
struct Ports {
  // Asks the server (with a token of the signed-in account); `done` runs on
  // the main loop with the reply, or nothing when there is none.
  std::function<void(const std::string& kind, const std::string& app,
                     std::chrono::system_clock::time_point startedAt,
                     std::function<void(std::optional<MeetingMatch>)> done)>
      ask;
  // Adds a category to the application's notification categories.
  std::function<void(platform::NotificationCategory)> registerCategory;
  std::function<void(platform::NotificationRequest)> post;
};

// Step one: the start, kind and app written into the sidecar.
void noteStart(const std::filesystem::path& url, const std::string& kind, const std::string& app,
               std::chrono::system_clock::time_point startedAt);
// The rest, from the server's reply.
MeetingOutcome decide(const std::filesystem::path& url, const std::optional<MeetingMatch>& match);
// The whole exchange; returns at once, acts when the reply is in.
void resolve(const std::filesystem::path& url, const std::string& kind, const std::string& app,
             std::chrono::system_clock::time_point startedAt, const Ports& ports);
// Every choice notice has a category of its own, so that an older notice
// still on screen keeps its own events rather than the newest ones.
platform::NotificationCategory choiceCategory(const std::vector<MeetingCandidate>& candidates,
                                              const std::filesystem::path& url);
// The user's answer to a notice; a recording no longer in the queue, or a
// file name that is not a plain name, is left alone.
void applyChoice(const std::string& actionID, const std::string& fileName,
                 const RecordingsStore& store);

}  // namespace CalendarLink

}  // namespace quorbel
