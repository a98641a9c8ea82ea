#include "upload_core/direct_upload_run.h"

#include <exception>
#include <limits>
#include <thread>
#include <variant>

#include "upload_core/upload_rules.h"

namespace quorbel::upload {

namespace {

constexpr std::int64_t kStalledGrantLimit = 4;

DirectUploadError runError(const std::string& code, std::int64_t status = 0,
                           std::string messageRu = {}) {
  return DirectUploadError(code, std::move(messageRu), status, false);
}

// The state of one run; owned by the calling thread for the run's lifetime.
// The only other thread is the digest's, which touches nothing but the sha256
// port and its own result, and is joined before the run ends in any way.
class DirectRun {
 public:
  DirectRun(std::int64_t size, const UploadJournalStore& journal, const DirectUploadPorts& ports,
            const DecideUploadFn& decide)
      : size_(size), journal_(journal), ports_(ports), decide_(decide) {}
  ~DirectRun() {
    if (digestTask_.joinable()) digestTask_.join();
  }
  DirectRun(const DirectRun&) = delete;
  DirectRun& operator=(const DirectRun&) = delete;

  DirectUploadResult run() {
    const auto record = journal_.start(size_);
    if (auto refusal = journalRefusal(record, size_)) throw *refusal;
    if (record.delivered && record.size == size_) {
      return DirectUploadResult::delivered(record.deliveredMayDelete);
    }
    const auto first = decide(UploadStep::grant, 0, UploadSignal::event(UploadEvent::resumeAttempt));
    forgetStaleJournal(first);
    startDigest();
    next_ = first.nextRequest;
    try {
      const auto result = loop();
      settleDigest();
      return result;
    } catch (...) {
      // Whatever ended the run, the digest is waited for, so the file is
      // no longer read once the run is over; its own error takes precedence.
      settleDigest();
      throw;
    }
  }

 private:
  UploadDecision decide(UploadStep step, std::int64_t partsLeft, const UploadSignal& signal) {
    const auto record = journal_.read();
    UploadState state;
    state.step = step;
    state.journal = machineJournal(record);
    const auto fileSize = ports_.fileSize ? ports_.fileSize() : std::nullopt;
    state.fileMatchesJournal = record && fileSize && *fileSize == record->size;
    state.partAttemptsDone = 0;
    state.grantPartsLeft = partsLeft;
    state.linksExpireInSec = 0;
    return decide_(state, signal);
  }

  std::int64_t planParts() const { return static_cast<std::int64_t>(plan_.size()); }

  void defect(const std::string& text) const {
    if (ports_.onDefect) ports_.onDefect(text);
  }

  void forgetStaleJournal(const UploadDecision& decision) {
    if (decision.forgetUpload) journal_.forgetPair();
    if (decision.recomputeSha256) {
      journal_.edit([](UploadJournalRecord& r) {
        r.sha256.clear();
        return true;
      });
    }
  }

  DirectUploadResult loop() {
    for (;;) {
      checkStop();
      if (next_.call == UploadCall::part) {
        sendPlan();
      } else if (auto result = ask()) {
        return *result;
      }
    }
  }

  // Reading the whole file takes about as long as sending it, and only
  // `complete` needs the digest: it is taken on a thread of its own while the
  // grant and the parts go out. A digest already in the journal is used as is.
  void startDigest() {
    if (const auto record = journal_.read(); record && !record->sha256.empty()) {
      sha256_ = record->sha256;
      digestSettled_ = true;
      return;
    }
    digestTask_ = std::jthread([this] {
      try {
        digestValue_ = ports_.sha256(ports_.stop);
      } catch (...) {
        digestError_ = std::current_exception();
      }
    });
  }

  // Waits for the digest once; a new one is remembered in the journal, and a
  // failed one ends the run with the port's error. The parts noted so far stay
  // in the journal for the next run.
  void settleDigest() {
    if (digestSettled_) return;
    digestSettled_ = true;
    if (digestTask_.joinable()) digestTask_.join();
    // A digest the stop cut short says nothing about the file.
    if (digestError_ && ports_.stop.stop_requested()) throw runError("upload_stopped");
    if (digestError_) std::rethrow_exception(digestError_);
    sha256_ = std::move(digestValue_);
    journal_.rememberSha256(sha256_);
  }

  void checkStop() const {
    if (ports_.stop.stop_requested()) throw runError("upload_stopped");
  }

  void sendPlan() {
    const auto view = machineJournal(journal_.read());
    PartSenderPorts parts = ports_.parts;
    parts.onDefect = ports_.onDefect ? ports_.onDefect : [](const std::string&) {};
    if (!parts.stop.stop_possible()) parts.stop = ports_.stop;
    const auto linksLeft = [this]() -> std::int64_t {
      const std::int64_t now = ports_.now();
      if (linksDeadline_ < 1) return 0;
      const std::int64_t left = linksDeadline_ - now;
      return left < 1 ? 1 : left;
    };
    const PartRun result = sendParts(plan_, partSize_, view, linksLeft, parts, decide_);
    // The parts that arrived are in the journal; the rest wait for the next run.
    checkStop();
    if (!result.sentParts.empty()) stalledGrants_ = 0;
    if (result.freshParts >= 1) regrants_ = 0;
    const auto sent = static_cast<std::int64_t>(result.sentParts.size());
    if (result.freshParts < sent) {
      defect("журнал не принял " + std::to_string(sent - result.freshParts) +
             " долетевших частей");
    }
    switch (result.stop.kind) {
      case PartStop::Kind::allPartsSent:
        next_.call = UploadCall::complete;
        break;
      case PartStop::Kind::regrant:
        next_.call = UploadCall::grant;
        break;
      case PartStop::Kind::restart:
        startOver();
        break;
      case PartStop::Kind::unexpected:
        defect("заливка частей: " + result.stop.error);
        throw runError("upload_transport", result.stop.status);
    }
  }

  std::optional<DirectUploadResult> ask() {
    UploadStep step;
    IngestResponse reply;
    if (next_.call == UploadCall::complete) {
      step = UploadStep::complete;
      settleDigest();
      reply = ports_.complete(next_.objectKey, next_.uploadId, sha256_, size_);
    } else {
      step = UploadStep::grant;
      spendRegrant();
      reply = ports_.grant(size_, next_.objectKey, next_.uploadId);
    }
    checkStop();
    if (reply.status >= 200 && reply.status <= 299 && step == UploadStep::grant) {
      checkGrant(reply);
    }
    if (reply.grant) {
      partSize_ = reply.grant->partSize;
      plan_ = reply.grant->parts;
      linksDeadline_ = linksDeadline(reply.grant->expiresInSec);
      if (!reply.grant->parts.empty() && ++stalledGrants_ >= kStalledGrantLimit) {
        defect("заливка: " + std::to_string(stalledGrants_) +
               " захода за разрешением не сдвинули ни байта");
        throw runError("upload_stalled");
      }
    }
    const UploadDecision decision = decideOrFail(step, reply);
    if (auto result = apply(decision)) return result;
    if (decision.action == UploadAction::grRestart && decision.forgetUpload) {
      startOver();
    } else if (decision.nextRequest.call != UploadCall::none) {
      next_ = decision.nextRequest;
    }
    pauseIfOurFault(decision, reply);
    return std::nullopt;
  }

  // A lifetime past the end of the clock is links that never expire.
  std::int64_t linksDeadline(std::int64_t expiresInSec) const {
    if (expiresInSec < 1) return 0;
    std::int64_t deadline = 0;
    if (__builtin_add_overflow(ports_.now(), expiresInSec, &deadline)) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return deadline;
  }

  // A grant we cannot read, or one whose parts lie outside the file, is the
  // server's fault: nothing is sent and the file waits for the next pass.
  void checkGrant(const IngestResponse& reply) const {
    if (!reply.grant) {
      defect("заливка: разрешение на части не читается");
      throw runError("upload_bad_grant", reply.status);
    }
    const auto& grant = *reply.grant;
    for (const auto& part : grant.parts) {
      std::int64_t offset = 0;
      std::int64_t end = 0;
      const bool overflow = __builtin_mul_overflow(part.part - 1, grant.partSize, &offset) ||
                            __builtin_add_overflow(offset, part.size, &end);
      if (part.part < 1 || part.size < 0 || overflow || offset < 0 || end > size_) {
        defect("заливка: часть " + std::to_string(part.part) + " выходит за конец файла");
        throw runError("upload_bad_grant", reply.status);
      }
    }
  }

  UploadDecision decideOrFail(UploadStep step, const IngestResponse& reply) {
    const UploadSignal signal =
        reply.status == 0
            ? UploadSignal::event(UploadEvent::noResponse)
            : UploadSignal::response(reply.status, reply.error,
                                     reply.grant ? reply.grant->objectKey : std::string(),
                                     reply.grant ? reply.grant->uploadId : std::string());
    try {
      return decide(step, planParts(), signal);
    } catch (const UploadUnknownResponse& unknown) {
      defect("заливка: " + unknown.description());
      throw runError("upload_unknown_reply", reply.status);
    }
  }

  std::optional<DirectUploadResult> apply(const UploadDecision& decision) {
    if (decision.rememberPair) {
      journal_.rememberPair(decision.nextRequest.objectKey, decision.nextRequest.uploadId);
    }
    // A receipt closes its pair in the same write (markDelivered): a kill
    // between forgetting the pair and noting the receipt would leave a
    // journal that sends the delivered file again as a new upload.
    if (decision.forgetUpload && decision.action != UploadAction::delivered) journal_.forgetPair();
    if (decision.reportToTracker && !defectReported_) {
      defectReported_ = true;
      defect("заливка: " + std::string(rawValue(decision.action)) +
             " на ответе, который повтор не лечит");
    }
    switch (decision.action) {
      case UploadAction::delivered:
        if (!journal_.markDelivered(decision.deleteLocalCopy)) {
          defect("расписку сервера запомнить некуда: журнал не лёг");
        }
        return DirectUploadResult::delivered(decision.deleteLocalCopy, decision.userMessageRu);
      case UploadAction::tellUser:
        if (!journal_.markRejected(decision.userError)) {
          defect("отказ навсегда запомнить некуда: журнал не лёг");
        }
        throw DirectUploadError(decision.userError, decision.userMessageRu, 0, true);
      case UploadAction::fallbackLegacy:
        return DirectUploadResult::fallbackLegacy();
      case UploadAction::park:
        throw runError("upload_parked", 0, decision.userMessageRu);
      case UploadAction::reauth:
        throw runError("upload_unauthorized", 401);
      default:
        return std::nullopt;
    }
  }

  void pauseIfOurFault(const UploadDecision& decision, const IngestResponse& reply) {
    if (decision.action != UploadAction::retryLater && reply.status != 0) {
      faults_ = 0;
      return;
    }
    if (faults_ >= static_cast<std::int64_t>(UploadRules::partBackoffSec.size())) {
      throw runError("upload_retry_later", reply.status);
    }
    ports_.sleep(UploadRules::partBackoffSec[static_cast<std::size_t>(faults_)]);
    ++faults_;
  }

  void startOver() {
    journal_.forgetPair();
    ++restarts_;
    regrants_ = 0;
    next_ = UploadNextRequest{UploadCall::grant, {}, {}};
    if (restarts_ > UploadRules::maxRestartsPerRecording) {
      exhausted(UploadEvent::restartBudgetExhausted);
    }
  }

  void spendRegrant() {
    if (++regrants_ > UploadRules::maxRegrantsPerAttempt) {
      exhausted(UploadEvent::regrantBudgetExhausted);
    }
  }

  [[noreturn]] void exhausted(UploadEvent event) {
    const auto decision = decide(UploadStep::grant, planParts(), UploadSignal::event(event));
    apply(decision);
    throw runError("upload_parked");
  }

  const std::int64_t size_;
  const UploadJournalStore& journal_;
  const DirectUploadPorts& ports_;
  const DecideUploadFn& decide_;

  std::string sha256_;
  std::int64_t partSize_ = 0;
  std::vector<GrantPart> plan_;
  UploadNextRequest next_{UploadCall::grant, {}, {}};
  std::int64_t stalledGrants_ = 0;
  std::int64_t faults_ = 0;
  std::int64_t regrants_ = 0;
  std::int64_t restarts_ = 0;
  std::int64_t linksDeadline_ = 0;
  bool defectReported_ = false;

  bool digestSettled_ = false;
  std::string digestValue_;
  std::exception_ptr digestError_;
  // Last, so that it is joined before the fields it writes go away.
  std::jthread digestTask_;
};

}  // namespace

DirectUploadResult runDirectUpload(std::int64_t size, const UploadJournalStore& journal,
                                   const DirectUploadPorts& ports, const DecideUploadFn& decide) {
  return DirectRun(size, journal, ports, decide).run();
}

}  // namespace quorbel::upload
