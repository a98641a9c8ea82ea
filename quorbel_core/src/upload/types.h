#pragma once

// The values the direct-upload rules take and give: the state of one upload
// step, the signal that arrived, and the decision about what to do next.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorbel::core::upload {

enum class Step : uint8_t { Grant = 0, Part = 1, Complete = 2 };

struct UploadState {
  Step step = Step::Grant;
  std::string objectKey;
  std::string uploadId;
  bool journalPresent = false;
  bool journalHasPair = false;
  uint64_t partAttemptsDone = 0;
  int64_t grantPartsLeft = 0;
  uint64_t linksExpireInSec = 0;
  bool fileMatchesJournal = false;
};

enum class Event : uint8_t {
  ResumeAttempt = 0,
  PrecheckPartCount = 1,
  LinksNearExpiry = 2,
  NoResponse = 3,
  RegrantBudgetExhausted = 4,
  RestartBudgetExhausted = 5,
};

struct Response {
  int64_t status = 0;
  std::string body;
  std::string objectKey;  // empty when the answer named none
  std::string uploadId;
};

struct Signal {
  std::variant<Response, Event> value;

  static Signal response(int64_t status, std::string body) {
    return {Response{status, std::move(body), {}, {}}};
  }
  static Signal responseFull(int64_t status, std::string body, std::string objectKey,
                             std::string uploadId) {
    return {Response{status, std::move(body), std::move(objectKey), std::move(uploadId)}};
  }
  static Signal event(Event e) { return {e}; }
};

enum class Action : uint8_t {
  UploadParts = 0,
  GrContinue = 1,
  GrRestart = 2,
  PartRetry = 3,
  CompleteRetry = 4,
  Delivered = 5,
  TellUser = 6,
  FallbackLegacy = 7,
  RetryLater = 8,
  Park = 9,
  Reauth = 10,
};

enum class Call : uint8_t { Grant = 0, Part = 1, Complete = 2, None = 3 };

std::string_view eventName(Event e);
std::string_view actionName(Action a);
std::string_view callName(Call c);

struct NextRequest {
  Call call = Call::None;
  std::string objectKey;
  std::string uploadId;
  bool operator==(const NextRequest&) const = default;
};

// One named value of a decision in export form.
struct Field {
  std::string name;
  std::variant<bool, int64_t, std::string, std::vector<Field>> value;
  bool operator==(const Field&) const = default;
};

struct Decision {
  NextRequest next;
  std::string userError;      // a code, empty when none
  std::string userMessageRu;  // the code's Russian message
  uint64_t sleepBeforeRetrySec = 0;
  bool forgetUpload = false;
  bool recomputeSha256 = false;
  bool deleteLocalCopy = false;
  bool reportToTracker = false;
  bool rememberPair = false;
  bool resetPartAttempts = false;
  bool resetRegrants = false;
  Action action = Action::Park;

  bool operator==(const Decision&) const = default;

  // The twelve fields in their fixed export order.
  std::vector<Field> fields() const;
};

// A response the rules have no row for.
struct UnknownResponse {
  std::string body;
  int64_t status = 0;
  Step step = Step::Grant;

  // "неизвестный ответ на <call>: <status> <body>"
  std::string message() const;
};

}  // namespace quorbel::core::upload
