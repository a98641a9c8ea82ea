#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "upload_core/direct_upload_types.h"

namespace quorbel::upload {

// The request that a reply answers.
enum class UploadStep { grant, part, complete };

// The request to send next.
enum class UploadCall { grant, part, complete, none };

// Things that happen without a reply to judge.
enum class UploadEvent {
  resumeAttempt,
  precheckPartCount,
  linksNearExpiry,
  noResponse,
  regrantBudgetExhausted,
  restartBudgetExhausted,
};

// What the caller is asked to do next.
enum class UploadAction {
  uploadParts,
  grContinue,
  grRestart,
  partRetry,
  completeRetry,
  delivered,
  tellUser,
  fallbackLegacy,
  retryLater,
  park,
  reauth,
};

// Snake-case names, as they travel in JSON and in texts.
std::string_view rawValue(UploadStep step);
std::string_view rawValue(UploadCall call);
std::string_view rawValue(UploadEvent event);
std::string_view rawValue(UploadAction action);

// Exact, case-sensitive matches only; anything else gives nothing.
std::optional<UploadStep> uploadStepFromRaw(std::string_view raw);
std::optional<UploadCall> uploadCallFromRaw(std::string_view raw);
std::optional<UploadEvent> uploadEventFromRaw(std::string_view raw);
std::optional<UploadAction> uploadActionFromRaw(std::string_view raw);

// The machine's view of a recording's journal record.
struct UploadJournal {
  bool present = false;
  bool hasPair = false;
  std::string objectKey;
  std::string uploadId;
  std::string sha256;
  std::int64_t size = 0;
  std::vector<std::int64_t> doneParts;

  bool operator==(const UploadJournal&) const = default;
};

// The snapshot that goes with every signal.
struct UploadState {
  UploadStep step = UploadStep::grant;
  UploadJournal journal;
  bool fileMatchesJournal = false;
  std::int64_t partAttemptsDone = 0;
  std::int64_t grantPartsLeft = 0;
  std::int64_t linksExpireInSec = 0;

  bool operator==(const UploadState&) const = default;
};

// One thing that just happened: a reply, or an event without a reply.
class UploadSignal {
 public:
  struct Response {
    std::int64_t status = 0;
    std::string error;  // body of a non-success reply, empty otherwise
    std::string grantedObjectKey;
    std::string grantedUploadId;
  };

  static UploadSignal response(std::int64_t status, std::string error = {},
                               std::string grantedObjectKey = {},
                               std::string grantedUploadId = {});
  static UploadSignal event(UploadEvent event);

  bool isResponse() const { return std::holds_alternative<Response>(value_); }
  // Only meaningful for the matching kind.
  const Response* asResponse() const { return std::get_if<Response>(&value_); }
  std::optional<UploadEvent> asEvent() const;

 private:
  explicit UploadSignal(std::variant<Response, UploadEvent> value) : value_(std::move(value)) {}
  std::variant<Response, UploadEvent> value_;
};

struct UploadNextRequest {
  UploadCall call = UploadCall::none;
  std::string objectKey;
  std::string uploadId;

  bool operator==(const UploadNextRequest&) const = default;
  // {"call", "object_key", "upload_id"}, always all three.
  nlohmann::ordered_json toJson() const;
};

struct UploadDecision {
  UploadAction action = UploadAction::retryLater;
  UploadNextRequest nextRequest;
  bool forgetUpload = false;
  bool recomputeSha256 = false;
  bool deleteLocalCopy = false;
  std::string userError;
  std::string userMessageRu;
  bool reportToTracker = false;
  std::int64_t sleepBeforeRetrySec = 0;
  bool rememberPair = false;
  bool resetPartAttempts = false;
  bool resetRegrants = false;

  bool operator==(const UploadDecision&) const = default;
  // All twelve snake-case keys, always.
  nlohmann::ordered_json toJson() const;
  // The keys of the encoded object, parsed back from its text.
  std::vector<std::string> fieldNames() const;
};

// A reply that the machine cannot judge (a status below 1).
class UploadUnknownResponse : public std::exception {
 public:
  UploadUnknownResponse(UploadStep step, std::int64_t status, std::string error);

  UploadStep step() const { return step_; }
  std::int64_t status() const { return status_; }
  const std::string& error() const { return error_; }
  // "неизвестный ответ на <step>: <status> <error>"
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  UploadStep step_;
  std::int64_t status_;
  std::string error_;
  std::string description_;
};

// How a delivery was confirmed.
struct UploadReceipt {
  struct Direct {
    bool mayDeleteCopy = false;
    bool operator==(const Direct&) const = default;
  };
  struct Legacy {
    bool operator==(const Legacy&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };

  std::variant<Direct, Legacy, None> value;

  static UploadReceipt direct(bool mayDeleteCopy) { return UploadReceipt{Direct{mayDeleteCopy}}; }
  static UploadReceipt legacy() { return UploadReceipt{Legacy{}}; }
  static UploadReceipt none() { return UploadReceipt{None{}}; }
  bool operator==(const UploadReceipt&) const = default;
};

// What happens to the local file after a delivery (`delete` is a C++ keyword,
// hence deleteCopy).
enum class LocalCopyVerdict { deleteCopy, keep, leave };

// The copy goes only when the user wants it and the confirmation allows it.
LocalCopyVerdict localCopyVerdict(const UploadReceipt& receipt, bool wantsDelete);
UploadReceipt receiptOf(const DirectUploadResult& result);

}  // namespace quorbel::upload
