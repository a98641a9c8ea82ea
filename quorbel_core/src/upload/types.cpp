#include "upload/types.h"

#include <array>

namespace quorbel::core::upload {

namespace {

constexpr std::array<std::string_view, 6> kEventNames = {
    "resume_attempt", "precheck_part_count", "links_near_expiry",
    "no_response",    "regrant_budget_exhausted", "restart_budget_exhausted"};

constexpr std::array<std::string_view, 11> kActionNames = {
    "upload_parts", "gr_continue",     "gr_restart",  "part_retry", "complete_retry", "delivered",
    "tell_user",    "fallback_legacy", "retry_later", "park",       "reauth"};

constexpr std::array<std::string_view, 4> kCallNames = {"grant", "part", "complete", "none"};

}  // namespace

std::string_view eventName(Event e) { return kEventNames.at(static_cast<std::size_t>(e)); }
std::string_view actionName(Action a) { return kActionNames.at(static_cast<std::size_t>(a)); }
std::string_view callName(Call c) { return kCallNames.at(static_cast<std::size_t>(c)); }

std::vector<Field> Decision::fields() const {
  return {
      {"action", std::string(actionName(action))},
      {"next_request",
       std::vector<Field>{{"call", std::string(callName(next.call))},
                          {"object_key", next.objectKey},
                          {"upload_id", next.uploadId}}},
      {"forget_upload", forgetUpload},
      {"recompute_sha256", recomputeSha256},
      {"delete_local_copy", deleteLocalCopy},
      {"user_error", userError},
      {"user_message_ru", userMessageRu},
      {"report_to_tracker", reportToTracker},
      {"sleep_before_retry_sec", static_cast<int64_t>(sleepBeforeRetrySec)},
      {"remember_pair", rememberPair},
      {"reset_part_attempts", resetPartAttempts},
      {"reset_regrants", resetRegrants},
  };
}

std::string UnknownResponse::message() const {
  // The step of the answer is named by the call that was made in it.
  return "неизвестный ответ на " + std::string(callName(static_cast<Call>(step))) + ": " +
         std::to_string(status) + " " + body;
}

}  // namespace quorbel::core::upload
