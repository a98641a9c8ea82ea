#pragma once

// The rules of the direct multipart upload: for one step and one signal,
// what to do next. Pure functions over values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "upload/types.h"

namespace quorbel::core::upload {

using DecideResult = std::variant<Decision, UnknownResponse>;

// Answers UnknownResponse only for a response status below 1 that no row
// covers; every other combination has a decision.
DecideResult decideUpload(const UploadState& state, const Signal& signal);

// The Russian message for a user error code; empty for any other code.
std::string_view userMessage(std::string_view code);

// The older single-file upload's refusals that the user must hear about.
std::optional<std::string> legacyRefusalCode(int64_t status, std::string_view body);

struct ResendLadder {
  int64_t taken = 0;
  int64_t nextAllowedAt = 0;  // whole seconds
  bool locked = false;
  bool operator==(const ResendLadder&) const = default;
};

// The ladder state after one more manual resend at `now`.
ResendLadder resendTaken(int64_t taken, int64_t now);

// Seconds of life left to the grant's part links; at least 1 while the grant
// had a lifetime, 0 when it had none.
int64_t linksLeftSec(int64_t lifetimeSec, int64_t elapsedSec);

}  // namespace quorbel::core::upload
