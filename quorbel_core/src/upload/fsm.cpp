#include "upload/fsm.h"

#include <array>
#include <limits>

#include "text.h"

namespace quorbel::core::upload {

namespace {

constexpr std::array<uint64_t, 3> kPartBackoff = {2, 4, 8};
constexpr std::array<int64_t, 6> kResendLadder = {60, 120, 240, 480, 960, 1800};
constexpr int64_t kResendLock = 3600;
constexpr uint64_t kMaxPartAttempts = 3;

// Stage 1's outcome: the action, forget upload, report to tracker and the
// user error code.
struct Verdict {
  Action action;
  bool forget = false;
  bool report = false;
  std::string_view userError;
};

bool partsLeft(const UploadState& s) { return s.grantPartsLeft > 0; }
bool attemptsLeft(const UploadState& s) { return s.partAttemptsDone < kMaxPartAttempts; }

Action partRetryOrContinue(const UploadState& s) {
  return attemptsLeft(s) ? Action::PartRetry : Action::GrContinue;
}

Verdict onEvent(const UploadState& s, Event event) {
  switch (event) {
    case Event::ResumeAttempt:
      if (!s.fileMatchesJournal) return {Action::GrRestart, true};
      if (!s.journalHasPair) return {Action::GrRestart};
      return {partsLeft(s) ? Action::GrContinue : Action::CompleteRetry};
    case Event::PrecheckPartCount:
      return {Action::TellUser, false, false, "too_many_parts"};
    case Event::LinksNearExpiry:
      return {s.linksExpireInSec >= 1 && s.linksExpireInSec <= 120 ? Action::GrContinue
                                                                   : Action::UploadParts};
    case Event::NoResponse:
      switch (s.step) {
        case Step::Grant:
          return {s.journalHasPair ? Action::GrContinue : Action::GrRestart};
        case Step::Part:
          return {partRetryOrContinue(s)};
        case Step::Complete:
          return {Action::CompleteRetry};
      }
      break;
    case Event::RegrantBudgetExhausted:
      return {Action::Park, false, true};
    case Event::RestartBudgetExhausted:
      return {Action::Park, true, true};
  }
  return {Action::Park, false, true};
}

std::optional<Verdict> onGrant(const UploadState& s, int64_t status, std::string_view body) {
  switch (status) {
    case 200:
      return Verdict{partsLeft(s) ? Action::UploadParts : Action::CompleteRetry};
    case 400:
      if (body == "bad object key") return Verdict{Action::GrRestart, true, true};
      return Verdict{Action::Park, false, true};
    case 401:
      return Verdict{Action::Reauth};
    case 403:
      return Verdict{Action::RetryLater, false, true};
    case 409:
      if (body == "already accepted") return Verdict{Action::Delivered, true};
      return Verdict{Action::RetryLater, false, true};
    case 410:
      if (body == "upload gone") return Verdict{Action::GrRestart, true};
      return Verdict{Action::RetryLater, false, true};
    case 413:
      return Verdict{Action::TellUser, s.journalHasPair, false, "file_too_large"};
    case 501:
      return Verdict{Action::FallbackLegacy, s.journalHasPair};
    default:
      break;
  }
  if (status >= 500 && status <= 599) return Verdict{Action::RetryLater};
  if (status >= 1) return Verdict{Action::RetryLater, false, true};
  return std::nullopt;
}

std::optional<Verdict> onPart(const UploadState& s, int64_t status) {
  if (status == 200) return Verdict{partsLeft(s) ? Action::UploadParts : Action::CompleteRetry};
  if (status == 400 || (status >= 500 && status <= 599)) return Verdict{partRetryOrContinue(s)};
  if (status == 403) return Verdict{Action::GrContinue};
  if (status == 404) return Verdict{Action::GrRestart, true};
  if (status >= 1) return Verdict{partRetryOrContinue(s), false, true};
  return std::nullopt;
}

std::optional<Verdict> onComplete(const UploadState& s, int64_t status, std::string_view body) {
  switch (status) {
    case 201:
      return Verdict{Action::Delivered, true, false,
                     s.fileMatchesJournal ? std::string_view{} : "local_copy_kept"};
    case 400:
      if (body == "checksum required") return Verdict{Action::Park, true, true};
      if (body == "bad object key") return Verdict{Action::GrRestart, true, true};
      return Verdict{Action::Park, false, true};
    case 401:
      return Verdict{Action::Reauth};
    case 403:
      return Verdict{Action::RetryLater, false, true};
    case 409:
      if (body == "object not found") return Verdict{Action::GrRestart, true};
      if (body == "upload incomplete") return Verdict{Action::GrContinue};
      return Verdict{Action::RetryLater, false, true};
    case 410:
      if (body == "upload gone") return Verdict{Action::GrRestart, true};
      return Verdict{Action::RetryLater, false, true};
    case 413:
      return Verdict{Action::TellUser, true, false, "file_too_large"};
    case 415:
      return Verdict{Action::TellUser, true, false, "not_media"};
    case 501:
      return Verdict{Action::FallbackLegacy, true};
    default:
      break;
  }
  if (status >= 500 && status <= 599) return Verdict{Action::RetryLater};
  if (status >= 1) return Verdict{Action::RetryLater, false, true};
  return std::nullopt;
}

Call callFor(Action action, Step step) {
  switch (action) {
    case Action::UploadParts:
    case Action::PartRetry:
      return Call::Part;
    case Action::GrContinue:
    case Action::GrRestart:
      return Call::Grant;
    case Action::CompleteRetry:
      return Call::Complete;
    case Action::Reauth:
      return static_cast<Call>(step);  // the same call again, with a fresh token
    default:
      return Call::None;
  }
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

}  // namespace

DecideResult decideUpload(const UploadState& state, const Signal& signal) {
  const auto* response = std::get_if<Response>(&signal.value);
  const std::string_view body = response ? text::trim(response->body) : std::string_view{};

  std::optional<Verdict> verdict;
  if (response == nullptr) {
    verdict = onEvent(state, std::get<Event>(signal.value));
  } else {
    switch (state.step) {
      case Step::Grant:
        verdict = onGrant(state, response->status, body);
        break;
      case Step::Part:
        verdict = onPart(state, response->status);
        break;
      case Step::Complete:
        verdict = onComplete(state, response->status, body);
        break;
    }
  }
  if (!verdict) {
    // The part step's answers carry no body worth keeping.
    return UnknownResponse{state.step == Step::Part ? std::string{} : std::string(body),
                           response->status, state.step};
  }

  Decision d;
  d.action = verdict->action;
  d.forgetUpload = verdict->forget;
  d.reportToTracker = verdict->report;

  // Stage 2: the next request and the pair it carries.
  d.next.call = callFor(d.action, state.step);
  if (d.action != Action::GrRestart && d.next.call != Call::None) {
    if (response != nullptr && !response->objectKey.empty()) {
      d.next.objectKey = response->objectKey;
      d.next.uploadId = response->uploadId;
    } else {
      d.next.objectKey = state.objectKey;
      d.next.uploadId = state.uploadId;
    }
  }

  // Stage 3.
  if (d.next.call != Call::None) {
    d.recomputeSha256 = state.journalPresent ? !state.fileMatchesJournal : true;
  }
  if (response != nullptr && d.action == Action::Delivered && state.fileMatchesJournal) {
    if (state.step == Step::Complete && response->status == 201) d.deleteLocalCopy = true;
    if (state.step == Step::Grant && response->status == 409) {
      d.deleteLocalCopy = state.journalHasPair;
    }
  }
  const int64_t status = response != nullptr ? response->status : 0;
  d.rememberPair = response != nullptr && state.step == Step::Grant && status == 200;
  d.resetRegrants = response != nullptr && state.step == Step::Part && status == 200;
  d.resetPartAttempts =
      d.resetRegrants || (d.action == Action::GrContinue && state.step == Step::Part &&
                          state.partAttemptsDone > 2);
  if (d.action == Action::PartRetry && attemptsLeft(state)) {
    d.sleepBeforeRetrySec = kPartBackoff[static_cast<std::size_t>(state.partAttemptsDone)];
  }
  d.userError = std::string(verdict->userError);
  d.userMessageRu = std::string(userMessage(d.userError));
  return d;
}

std::string_view userMessage(std::string_view code) {
  if (code == "too_many_parts") {
    return "Файл слишком большой для отправки частями. Разделите запись на части.";
  }
  if (code == "not_media") return "Это не звук и не видео. Загрузите медиафайл.";
  if (code == "local_copy_kept") {
    return "Файл на диске изменился после отправки. Локальная копия сохранена.";
  }
  return {};
}

std::optional<std::string> legacyRefusalCode(int64_t status, std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  if (status == 413 && trimmed == "file exceeds size limit") return "file_too_large";
  if (status == 415 && trimmed == "unsupported media format") return "not_media";
  return std::nullopt;
}

ResendLadder resendTaken(int64_t taken, int64_t now) {
  if (taken >= static_cast<int64_t>(kResendLadder.size())) {
    return {0, saturatingAdd(now, kResendLock), true};
  }
  const auto index = static_cast<std::size_t>(taken < 0 ? 0 : taken);
  return {taken + 1, saturatingAdd(now, kResendLadder[index]), false};
}

int64_t linksLeftSec(int64_t lifetimeSec, int64_t elapsedSec) {
  if (lifetimeSec <= 0) return 0;
  const int64_t left = saturatingAdd(lifetimeSec, elapsedSec == std::numeric_limits<int64_t>::min()
                                                      ? std::numeric_limits<int64_t>::max()
                                                      : -elapsedSec);
  return left < 1 ? 1 : left;
}

}  // namespace quorbel::core::upload
