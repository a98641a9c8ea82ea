#include "upload_core/decide_upload.h"

#include "upload_core/upload_rules.h"

namespace quorbel::upload {

namespace machine {

namespace {

Outcome outcome(UploadAction action, bool forget = false, bool report = false,
                std::string userError = {}) {
  return Outcome{action, forget, report, std::move(userError)};
}

UploadAction partsOrComplete(const UploadState& state) {
  return state.grantPartsLeft >= 1 ? UploadAction::uploadParts : UploadAction::completeRetry;
}

UploadAction retryPartOrRegrant(const UploadState& state) {
  return state.partAttemptsDone < UploadRules::partRetries ? UploadAction::partRetry
                                                           : UploadAction::grContinue;
}

bool isServerError(std::int64_t status) { return status >= 500 && status <= 599; }

}  // namespace

Outcome onGrantResponse(const UploadState& state, std::int64_t status, const std::string& body) {
  const std::string_view text = trimWhitespace(body);
  if (status == 200) return outcome(partsOrComplete(state));
  if (status == 400) {
    if (text == "bad object key") return outcome(UploadAction::grRestart, true, true);
    return outcome(UploadAction::park, false, true);
  }
  if (status == 401) return outcome(UploadAction::reauth);
  if (status == 403) return outcome(UploadAction::retryLater, false, true);
  if (status == 409 && text == "already accepted") return outcome(UploadAction::delivered, true);
  if (status == 410 && text == "upload gone") return outcome(UploadAction::grRestart, true);
  if (status == 413) {
    return outcome(UploadAction::tellUser, state.journal.hasPair, false, "file_too_large");
  }
  if (status == 501) return outcome(UploadAction::fallbackLegacy, state.journal.hasPair);
  if (isServerError(status)) return outcome(UploadAction::retryLater);
  if (status < 1) throw UploadUnknownResponse(UploadStep::grant, status, std::string(text));
  return unknownReplyOutcome(state);
}

Outcome onPartResponse(const UploadState& state, std::int64_t status) {
  if (status == 200) return outcome(partsOrComplete(state));
  if (status == 400 || isServerError(status)) return outcome(retryPartOrRegrant(state));
  if (status == 403) return outcome(UploadAction::grContinue);
  if (status == 404) return outcome(UploadAction::grRestart, true);
  if (status < 1) throw UploadUnknownResponse(UploadStep::part, status, {});
  return unknownReplyOutcome(state);
}

Outcome onCompleteResponse(const UploadState& state, std::int64_t status,
                           const std::string& body) {
  const std::string_view text = trimWhitespace(body);
  if (status == 201) {
    return outcome(UploadAction::delivered, true, false,
                   state.fileMatchesJournal ? "" : "local_copy_kept");
  }
  if (status == 400) {
    if (text == "bad object key") return outcome(UploadAction::grRestart, true, true);
    if (text == "checksum required") return outcome(UploadAction::park, true, true);
    return outcome(UploadAction::park, false, true);
  }
  if (status == 401) return outcome(UploadAction::reauth);
  if (status == 403) return outcome(UploadAction::retryLater, false, true);
  if (status == 409 && text == "upload incomplete") return outcome(UploadAction::grContinue);
  if (status == 409 && text == "object not found") return outcome(UploadAction::grRestart, true);
  if (status == 410 && text == "upload gone") return outcome(UploadAction::grRestart, true);
  if (status == 501) return outcome(UploadAction::fallbackLegacy, true);
  if (auto code = terminalRefusalCode(status)) {
    return outcome(UploadAction::tellUser, true, false, *code);
  }
  if (isServerError(status)) return outcome(UploadAction::retryLater);
  if (status < 1) throw UploadUnknownResponse(UploadStep::complete, status, std::string(text));
  return unknownReplyOutcome(state);
}

Outcome onEvent(const UploadState& state, UploadEvent event) {
  switch (event) {
    case UploadEvent::resumeAttempt:
      if (!state.fileMatchesJournal) return outcome(UploadAction::grRestart, true);
      if (!state.journal.hasPair) return outcome(UploadAction::grRestart);
      if (state.grantPartsLeft <= 0) return outcome(UploadAction::completeRetry);
      return outcome(UploadAction::grContinue);
    case UploadEvent::precheckPartCount:
      return outcome(UploadAction::tellUser, false, false, "too_many_parts");
    case UploadEvent::linksNearExpiry:
      return outcome(linksNearExpiry(state.linksExpireInSec) ? UploadAction::grContinue
                                                             : UploadAction::uploadParts);
    case UploadEvent::noResponse:
      switch (state.step) {
        case UploadStep::grant:
          return outcome(state.journal.hasPair ? UploadAction::grContinue
                                               : UploadAction::grRestart);
        case UploadStep::part:
          return outcome(retryPartOrRegrant(state));
        case UploadStep::complete:
          return outcome(UploadAction::completeRetry);
      }
      break;
    case UploadEvent::regrantBudgetExhausted:
      return outcome(UploadAction::park, false, true);
    case UploadEvent::restartBudgetExhausted:
      return outcome(UploadAction::park, true, true);
  }
  return unknownReplyOutcome(state);
}

Outcome unknownReplyOutcome(const UploadState& state) {
  if (state.step == UploadStep::part) return outcome(retryPartOrRegrant(state), false, true);
  return outcome(UploadAction::retryLater, false, true);
}

namespace {

UploadCall callFor(const UploadState& state, UploadAction action) {
  switch (action) {
    case UploadAction::uploadParts:
    case UploadAction::partRetry:
      return UploadCall::part;
    case UploadAction::grContinue:
    case UploadAction::grRestart:
      return UploadCall::grant;
    case UploadAction::completeRetry:
      return UploadCall::complete;
    case UploadAction::reauth:
      switch (state.step) {
        case UploadStep::grant:
          return UploadCall::grant;
        case UploadStep::part:
          return UploadCall::part;
        case UploadStep::complete:
          return UploadCall::complete;
      }
      break;
    case UploadAction::delivered:
    case UploadAction::tellUser:
    case UploadAction::fallbackLegacy:
    case UploadAction::retryLater:
    case UploadAction::park:
      break;
  }
  return UploadCall::none;
}

}  // namespace

UploadNextRequest nextPair(const UploadState& state, const Outcome& outcome,
                           const UploadSignal& signal) {
  UploadNextRequest next;
  next.call = callFor(state, outcome.action);
  if (next.call == UploadCall::none || outcome.action == UploadAction::grRestart) return next;
  const auto* response = signal.asResponse();
  if (response != nullptr && !response->grantedObjectKey.empty()) {
    next.objectKey = response->grantedObjectKey;
    next.uploadId = response->grantedUploadId;
  } else {
    next.objectKey = state.journal.objectKey;
    next.uploadId = state.journal.uploadId;
  }
  return next;
}

bool mayDeleteCopy(const UploadState& state, const UploadSignal& signal, UploadAction action) {
  if (action != UploadAction::delivered || !state.fileMatchesJournal) return false;
  const auto* response = signal.asResponse();
  if (response == nullptr) return false;
  if (state.step == UploadStep::complete && response->status == 201) return true;
  return state.step == UploadStep::grant && response->status == 409 && state.journal.hasPair;
}

}  // namespace machine

UploadDecision decideUpload(const UploadState& state, const UploadSignal& signal) {
  machine::Outcome outcome;
  const auto* response = signal.asResponse();
  if (response != nullptr) {
    switch (state.step) {
      case UploadStep::grant:
        outcome = machine::onGrantResponse(state, response->status, response->error);
        break;
      case UploadStep::part:
        outcome = machine::onPartResponse(state, response->status);
        break;
      case UploadStep::complete:
        outcome = machine::onCompleteResponse(state, response->status, response->error);
        break;
    }
  } else {
    outcome = machine::onEvent(state, *signal.asEvent());
  }

  UploadDecision decision;
  decision.nextRequest = machine::nextPair(state, outcome, signal);
  decision.rememberPair =
      response != nullptr && state.step == UploadStep::grant && response->status == 200;
  decision.resetRegrants =
      response != nullptr && state.step == UploadStep::part && response->status == 200;
  decision.resetPartAttempts =
      state.step == UploadStep::part &&
      (decision.resetRegrants || (outcome.action == UploadAction::grContinue &&
                                  state.partAttemptsDone >= UploadRules::partRetries));
  const auto attempts = state.partAttemptsDone;
  if (outcome.action == UploadAction::partRetry && attempts >= 0 &&
      attempts < static_cast<std::int64_t>(UploadRules::partBackoffSec.size())) {
    decision.sleepBeforeRetrySec = UploadRules::partBackoffSec[static_cast<std::size_t>(attempts)];
  }
  decision.recomputeSha256 = decision.nextRequest.call != UploadCall::none &&
                             (!state.journal.present || !state.fileMatchesJournal);
  decision.deleteLocalCopy = machine::mayDeleteCopy(state, signal, outcome.action);
  decision.userMessageRu = outcome.userError.empty() ? "" : userMessageRuFor(outcome.userError);
  decision.action = outcome.action;
  decision.forgetUpload = outcome.forgetUpload;
  decision.reportToTracker = outcome.reportToTracker;
  decision.userError = std::move(outcome.userError);
  return decision;
}

}  // namespace quorbel::upload
