#include "tests/support/test_upload_run.h"

#include <optional>

#include "tests/support/file_part_ports.h"
#include "upload_core/decide_upload.h"
#include "upload_core/part_sender.h"
#include "upload_core/sha256_stream.h"
#include "upload_core/upload_rules.h"

namespace quorbel::test {

using namespace quorbel::upload;
using Kind = TestUploadOutcome::Kind;

TestUploadOutcome runTestUpload(const TestUploadRun& run) {
  TestUploadOutcome outcome;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(run.file));
  const auto started = run.journal.start(size);
  if (auto refusal = journalRefusal(started, size)) {
    outcome.kind = Kind::refused;
    outcome.code = refusal->code();
    return outcome;
  }
  if (auto receipt = journalReceipt(started, size)) {
    outcome.kind = Kind::delivered;
    outcome.deleteLocalCopy = std::get<DirectUploadResult::Delivered>(receipt->value).deleteLocalCopy;
    return outcome;
  }

  auto stateFor = [&](UploadStep step, std::int64_t partsLeft) {
    const auto record = run.journal.read();
    UploadState state;
    state.step = step;
    state.journal = machineJournal(record);
    state.fileMatchesJournal = record && record->size == size;
    state.grantPartsLeft = partsLeft;
    return state;
  };

  std::optional<UploadGrant> grant;
  std::int64_t deadline = 0;
  const auto ports = filePartPorts(run.client, run.file, run.sliceDir, run.journal, run.timer);
  UploadDecision d = decideUpload(stateFor(UploadStep::grant, 0),
                                  UploadSignal::event(UploadEvent::resumeAttempt));

  for (int step = 0; step < run.maxSteps; ++step) {
    if (d.forgetUpload) run.journal.forgetPair();
    if (d.recomputeSha256) run.journal.rememberSha256(sha256OfFile(run.file));
    if (d.rememberPair) run.journal.rememberPair(d.nextRequest.objectKey, d.nextRequest.uploadId);
    outcome.action = d.action;

    switch (d.action) {
      case UploadAction::delivered:
        run.journal.markDelivered(d.deleteLocalCopy);
        outcome.kind = Kind::delivered;
        outcome.deleteLocalCopy = d.deleteLocalCopy;
        return outcome;
      case UploadAction::tellUser:
        run.journal.markRejected(d.userError);
        outcome.kind = Kind::refused;
        outcome.code = d.userError;
        return outcome;
      case UploadAction::grContinue:
      case UploadAction::grRestart: {
        ++outcome.requests;
        const auto reply = run.client.grantUpload(size, d.nextRequest.objectKey,
                                                  d.nextRequest.uploadId, run.token);
        grant = reply.grant;
        deadline = grant && grant->expiresInSec >= 1 ? run.timer.nowSec() + grant->expiresInSec : 0;
        const auto signal =
            reply.status == 0
                ? UploadSignal::event(UploadEvent::noResponse)
                : UploadSignal::response(reply.status, reply.error,
                                         grant ? grant->objectKey : "",
                                         grant ? grant->uploadId : "");
        d = decideUpload(
            stateFor(UploadStep::grant, grant ? static_cast<std::int64_t>(grant->parts.size()) : 0),
            signal);
        break;
      }
      case UploadAction::uploadParts: {
        const PartRun parts = sendParts(
            grant ? grant->parts : std::vector<GrantPart>{}, grant ? grant->partSize : 0,
            machineJournal(run.journal.read()),
            [&] { return linksLeftSec(deadline, run.timer.nowSec()); }, ports);
        const auto view = machineJournal(run.journal.read());
        d = UploadDecision{};
        d.nextRequest = {UploadCall::grant, view.objectKey, view.uploadId};
        switch (parts.stop.kind) {
          case PartStop::Kind::allPartsSent:
            d.action = UploadAction::completeRetry;
            d.nextRequest.call = UploadCall::complete;
            break;
          case PartStop::Kind::regrant:
            d.action = UploadAction::grContinue;
            break;
          case PartStop::Kind::restart:
            d.action = UploadAction::grRestart;
            d.forgetUpload = true;
            d.nextRequest = {UploadCall::grant, "", ""};
            break;
          case PartStop::Kind::unexpected:
            outcome.kind = Kind::failed;
            outcome.code = parts.stop.error;
            return outcome;
        }
        break;
      }
      case UploadAction::completeRetry: {
        auto record = run.journal.read();
        std::string sha = record ? record->sha256 : "";
        if (sha.empty()) {
          sha = sha256OfFile(run.file);
          run.journal.rememberSha256(sha);
        }
        ++outcome.requests;
        const auto reply = run.client.completeUpload(d.nextRequest.objectKey,
                                                     d.nextRequest.uploadId, sha, size, run.token);
        const auto signal = reply.status == 0 ? UploadSignal::event(UploadEvent::noResponse)
                                              : UploadSignal::response(reply.status, reply.error);
        d = decideUpload(stateFor(UploadStep::complete, 0), signal);
        break;
      }
      default:
        outcome.kind = Kind::stopped;
        return outcome;
    }
  }
  outcome.kind = Kind::failed;
  outcome.code = "too many steps";
  return outcome;
}

}  // namespace quorbel::test
