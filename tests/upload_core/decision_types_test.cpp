#include "upload_core/decision_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quorbel::upload {
namespace {

template <typename E>
void roundTrips(const std::vector<std::pair<E, std::string>>& table,
                std::optional<E> (*parse)(std::string_view)) {
  for (const auto& [value, raw] : table) {
    EXPECT_EQ(rawValue(value), raw);
    EXPECT_EQ(parse(raw), value) << raw;
    std::string upper = raw;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string capital = raw;
    capital[0] = static_cast<char>(::toupper(capital[0]));
    EXPECT_EQ(parse(upper), std::nullopt) << upper;
    EXPECT_EQ(parse(capital), std::nullopt) << capital;
    EXPECT_EQ(parse(" " + raw), std::nullopt) << raw;
  }
  EXPECT_EQ(parse(""), std::nullopt);
}

TEST(DecisionTypes, EnumerationsRoundTripTheirRawValues) {
  roundTrips<UploadStep>({{UploadStep::grant, "grant"},
                          {UploadStep::part, "part"},
                          {UploadStep::complete, "complete"}},
                         uploadStepFromRaw);
  roundTrips<UploadCall>({{UploadCall::grant, "grant"},
                          {UploadCall::part, "part"},
                          {UploadCall::complete, "complete"},
                          {UploadCall::none, "none"}},
                         uploadCallFromRaw);
  roundTrips<UploadEvent>({{UploadEvent::resumeAttempt, "resume_attempt"},
                           {UploadEvent::precheckPartCount, "precheck_part_count"},
                           {UploadEvent::linksNearExpiry, "links_near_expiry"},
                           {UploadEvent::noResponse, "no_response"},
                           {UploadEvent::regrantBudgetExhausted, "regrant_budget_exhausted"},
                           {UploadEvent::restartBudgetExhausted, "restart_budget_exhausted"}},
                          uploadEventFromRaw);
  roundTrips<UploadAction>({{UploadAction::uploadParts, "upload_parts"},
                            {UploadAction::grContinue, "gr_continue"},
                            {UploadAction::grRestart, "gr_restart"},
                            {UploadAction::partRetry, "part_retry"},
                            {UploadAction::completeRetry, "complete_retry"},
                            {UploadAction::delivered, "delivered"},
                            {UploadAction::tellUser, "tell_user"},
                            {UploadAction::fallbackLegacy, "fallback_legacy"},
                            {UploadAction::retryLater, "retry_later"},
                            {UploadAction::park, "park"},
                            {UploadAction::reauth, "reauth"}},
                           uploadActionFromRaw);
}

TEST(DecisionTypes, DecisionEncodesAllTwelveKeysAlways) {
  UploadDecision d;
  d.action = UploadAction::fallbackLegacy;
  const auto expected = nlohmann::json::parse(R"({
    "action": "fallback_legacy",
    "next_request": {"call": "none", "object_key": "", "upload_id": ""},
    "forget_upload": false, "recompute_sha256": false, "delete_local_copy": false,
    "user_error": "", "user_message_ru": "", "report_to_tracker": false,
    "sleep_before_retry_sec": 0, "remember_pair": false, "reset_part_attempts": false,
    "reset_regrants": false})");
  EXPECT_EQ(nlohmann::json::parse(d.toJson().dump()), expected);

  d.sleepBeforeRetrySec = 4;
  d.nextRequest = {UploadCall::part, "k", "u"};
  d.userError = "not_media";
  const auto encoded = nlohmann::json::parse(d.toJson().dump());
  EXPECT_EQ(encoded["sleep_before_retry_sec"], 4);
  EXPECT_TRUE(encoded["sleep_before_retry_sec"].is_number_integer());
  EXPECT_EQ(encoded["next_request"]["call"], "part");
  EXPECT_EQ(encoded["user_error"], "not_media");

  auto names = d.fieldNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "action", "delete_local_copy", "forget_upload", "next_request",
                       "recompute_sha256", "remember_pair", "report_to_tracker",
                       "reset_part_attempts", "reset_regrants", "sleep_before_retry_sec",
                       "user_error", "user_message_ru"}));

  UploadDecision other = d;
  other.sleepBeforeRetrySec = 8;
  EXPECT_NE(d, other);
}

TEST(DecisionTypes, LocalCopyVerdictAndReceipt) {
  using V = LocalCopyVerdict;
  struct Case {
    UploadReceipt receipt;
    bool wantsDelete;
    V verdict;
  };
  const std::vector<Case> cases = {
      {UploadReceipt::direct(true), true, V::deleteCopy},
      {UploadReceipt::direct(true), false, V::keep},
      {UploadReceipt::direct(false), true, V::keep},
      {UploadReceipt::direct(false), false, V::keep},
      {UploadReceipt::legacy(), true, V::deleteCopy},
      {UploadReceipt::legacy(), false, V::keep},
      {UploadReceipt::none(), true, V::leave},
      {UploadReceipt::none(), false, V::leave},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(localCopyVerdict(cases[i].receipt, cases[i].wantsDelete), cases[i].verdict) << i;
  }
  EXPECT_EQ(receiptOf(DirectUploadResult::fallbackLegacy()), UploadReceipt::none());
  EXPECT_EQ(receiptOf(DirectUploadResult::delivered(true, "ok")), UploadReceipt::direct(true));
  EXPECT_EQ(receiptOf(DirectUploadResult::delivered(false)), UploadReceipt::direct(false));
}

TEST(DecisionTypes, DirectUploadErrorDescribesItself) {
  const DirectUploadError e("file_too_large", "m", 413, true);
  EXPECT_STREQ(e.what(), "отправка остановлена: file_too_large (413)");
  EXPECT_EQ(e, DirectUploadError("file_too_large", "m", 413, true));
  EXPECT_FALSE(e == DirectUploadError("file_too_large", "m", 413, false));
}

}  // namespace
}  // namespace quorbel::upload
