#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::upload {

// The constants of the direct upload and the small tables that map server
// refusals to codes and codes to Russian user messages.
struct UploadRules {
  UploadRules() = delete;

  static constexpr std::int64_t parallelParts = 3;
  static constexpr std::int64_t partRetries = 3;
  static constexpr std::array<std::int64_t, 3> partBackoffSec{2, 4, 8};
  static constexpr std::int64_t regrantBeforeExpirySec = 120;
  static constexpr std::int64_t maxRegrantsPerAttempt = 32;
  static constexpr std::int64_t maxRestartsPerRecording = 5;
  static constexpr std::array<std::int64_t, 6> manualResendBackoffSec{60, 120, 240, 480, 960, 1800};
  static constexpr std::int64_t manualResendLockoutSec = 3600;

  // Refusal bodies of the single-file upload → refusal code.
  static const std::map<std::string, std::string, std::less<>>& ingestRefusalBodies();
  // Statuses that refuse a file for good → refusal code.
  static const std::map<std::int64_t, std::string>& terminalRefusalCodes();
  // Refusal or notice code → the text shown to the user.
  static const std::map<std::string, std::string, std::less<>>& userMessagesRu();
};

std::optional<std::string> terminalRefusalCode(std::int64_t status);
// The rules' Russian message for a code; empty when the table has none.
std::string userMessageRuFor(std::string_view code);

// Seconds left before a grant's part links expire: 0 when no deadline is
// known, at least 1 once a deadline is known (a passed one counts as near).
std::int64_t linksLeftSec(std::int64_t deadlineSec, std::int64_t nowSec);
bool linksNearExpiry(std::int64_t secondsLeft);

// Drops Unicode white space and line breaks from both ends of UTF-8 text.
std::string_view trimWhitespace(std::string_view text);

}  // namespace quorbel::upload
