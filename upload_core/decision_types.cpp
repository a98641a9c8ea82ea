#include "upload_core/decision_types.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace quorbel::upload {

namespace {

template <typename E, std::size_t N>
using RawTable = std::array<std::pair<E, std::string_view>, N>;

constexpr RawTable<UploadStep, 3> kSteps{{
    {UploadStep::grant, "grant"},
    {UploadStep::part, "part"},
    {UploadStep::complete, "complete"},
}};

constexpr RawTable<UploadCall, 4> kCalls{{
    {UploadCall::grant, "grant"},
    {UploadCall::part, "part"},
    {UploadCall::complete, "complete"},
    {UploadCall::none, "none"},
}};

constexpr RawTable<UploadEvent, 6> kEvents{{
    {UploadEvent::resumeAttempt, "resume_attempt"},
    {UploadEvent::precheckPartCount, "precheck_part_count"},
    {UploadEvent::linksNearExpiry, "links_near_expiry"},
    {UploadEvent::noResponse, "no_response"},
    {UploadEvent::regrantBudgetExhausted, "regrant_budget_exhausted"},
    {UploadEvent::restartBudgetExhausted, "restart_budget_exhausted"},
}};

constexpr RawTable<UploadAction, 11> kActions{{
    {UploadAction::uploadParts, "upload_parts"},
    {UploadAction::grContinue, "gr_continue"},
    {UploadAction::grRestart, "gr_restart"},
    {UploadAction::partRetry, "part_retry"},
    {UploadAction::completeRetry, "complete_retry"},
    {UploadAction::delivered, "delivered"},
    {UploadAction::tellUser, "tell_user"},
    {UploadAction::fallbackLegacy, "fallback_legacy"},
    {UploadAction::retryLater, "retry_later"},
    {UploadAction::park, "park"},
    {UploadAction::reauth, "reauth"},
}};

template <typename E, std::size_t N>
std::string_view toRaw(const RawTable<E, N>& table, E value) {
  for (const auto& [e, raw] : table) {
    if (e == value) return raw;
  }
  return {};
}

template <typename E, std::size_t N>
std::optional<E> fromRaw(const RawTable<E, N>& table, std::string_view raw) {
  for (const auto& [e, name] : table) {
    if (name == raw) return e;
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(UploadStep step) { return toRaw(kSteps, step); }
std::string_view rawValue(UploadCall call) { return toRaw(kCalls, call); }
std::string_view rawValue(UploadEvent event) { return toRaw(kEvents, event); }
std::string_view rawValue(UploadAction action) { return toRaw(kActions, action); }

std::optional<UploadStep> uploadStepFromRaw(std::string_view raw) { return fromRaw(kSteps, raw); }
std::optional<UploadCall> uploadCallFromRaw(std::string_view raw) { return fromRaw(kCalls, raw); }
std::optional<UploadEvent> uploadEventFromRaw(std::string_view raw) {
  return fromRaw(kEvents, raw);
}
std::optional<UploadAction> uploadActionFromRaw(std::string_view raw) {
  return fromRaw(kActions, raw);
}

UploadSignal UploadSignal::response(std::int64_t status, std::string error,
                                    std::string grantedObjectKey, std::string grantedUploadId) {
  return UploadSignal(Response{status, std::move(error), std::move(grantedObjectKey),
                               std::move(grantedUploadId)});
}

UploadSignal UploadSignal::event(UploadEvent event) { return UploadSignal(event); }

std::optional<UploadEvent> UploadSignal::asEvent() const {
  if (const auto* e = std::get_if<UploadEvent>(&value_)) return *e;
  return std::nullopt;
}

nlohmann::ordered_json UploadNextRequest::toJson() const {
  nlohmann::ordered_json out;
  out["call"] = std::string(rawValue(call));
  out["object_key"] = objectKey;
  out["upload_id"] = uploadId;
  return out;
}

nlohmann::ordered_json UploadDecision::toJson() const {
  nlohmann::ordered_json out;
  out["action"] = std::string(rawValue(action));
  out["next_request"] = nextRequest.toJson();
  out["forget_upload"] = forgetUpload;
  out["recompute_sha256"] = recomputeSha256;
  out["delete_local_copy"] = deleteLocalCopy;
  out["user_error"] = userError;
  out["user_message_ru"] = userMessageRu;
  out["report_to_tracker"] = reportToTracker;
  out["sleep_before_retry_sec"] = sleepBeforeRetrySec;
  out["remember_pair"] = rememberPair;
  out["reset_part_attempts"] = resetPartAttempts;
  out["reset_regrants"] = resetRegrants;
  return out;
}

std::vector<std::string> UploadDecision::fieldNames() const {
  const auto parsed = nlohmann::json::parse(toJson().dump());
  std::vector<std::string> names;
  if (!parsed.is_object()) return names;
  for (const auto& item : parsed.items()) names.push_back(item.key());
  return names;
}

UploadUnknownResponse::UploadUnknownResponse(UploadStep step, std::int64_t status,
                                             std::string error)
    : step_(step),
      status_(status),
      error_(std::move(error)),
      description_("неизвестный ответ на " + std::string(rawValue(step_)) + ": " +
                   std::to_string(status_) + " " + error_) {}

LocalCopyVerdict localCopyVerdict(const UploadReceipt& receipt, bool wantsDelete) {
  if (const auto* direct = std::get_if<UploadReceipt::Direct>(&receipt.value)) {
    return direct->mayDeleteCopy && wantsDelete ? LocalCopyVerdict::deleteCopy
                                                : LocalCopyVerdict::keep;
  }
  if (std::holds_alternative<UploadReceipt::Legacy>(receipt.value)) {
    return wantsDelete ? LocalCopyVerdict::deleteCopy : LocalCopyVerdict::keep;
  }
  return LocalCopyVerdict::leave;
}

UploadReceipt receiptOf(const DirectUploadResult& result) {
  if (const auto* d = std::get_if<DirectUploadResult::Delivered>(&result.value)) {
    return UploadReceipt::direct(d->deleteLocalCopy);
  }
  return UploadReceipt::none();
}

}  // namespace quorbel::upload
