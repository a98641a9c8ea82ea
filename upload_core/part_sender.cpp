#include "upload_core/part_sender.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "upload_core/upload_rules.h"

namespace quorbel::upload {

namespace {

// The bookkeeping of one run. Every member is touched only under `mutex_`;
// the sends and the back-off waits happen outside it, so one worker's wait
// never holds up the others.
class PartRunner {
 public:
  PartRunner(std::vector<GrantPart> queue, std::int64_t partSize, const UploadJournal& journal,
             const std::function<std::int64_t()>& linksExpireInSec, const PartSenderPorts& ports,
             const DecideUploadFn& decide)
      : queue_(std::move(queue)),
        partSize_(partSize),
        journal_(journal),
        linksExpireInSec_(linksExpireInSec),
        ports_(ports),
        decide_(decide) {}

  // The next part to send, in queue order; nothing once a stop is set.
  std::optional<GrantPart> take() {
    std::lock_guard lock(mutex_);
    if (stop_ || ports_.stop.stop_requested() || next_ >= queue_.size()) return std::nullopt;
    return queue_[next_++];
  }

  void sendOne(const GrantPart& part) {
    std::int64_t offset = -1;  // a part number no file can hold: the port refuses it
    if (__builtin_mul_overflow(part.part - 1, partSize_, &offset)) offset = -1;
    std::int64_t attempts = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_ || ports_.stop.stop_requested()) return;
      if (linksNearExpiry(linksExpireInSec_()) && !continueAfterNearExpiry(attempts)) return;

      lock.unlock();
      const std::int64_t status = ports_.putPart(part, offset);
      lock.lock();

      if (status == 200) {
        sent_.push_back(part.part);
        sentBytes_ += part.size;
        if (ports_.onPartSent(part.part, part.size)) ++fresh_;
      }
      const UploadSignal signal = status == 0 ? UploadSignal::event(UploadEvent::noResponse)
                                              : UploadSignal::response(status);
      UploadDecision decision;
      try {
        decision = decide_(stateFor(attempts), signal);
      } catch (const std::exception& e) {
        setStop(PartStop::unexpected(status, e.what()));
        return;
      }
      if (decision.reportToTracker && !defectReported_) {
        defectReported_ = true;
        ports_.onDefect("заливка частей: ответ хранилища " + std::to_string(status) +
                        ", которого закон не знает");
      }
      if (decision.action != UploadAction::partRetry) {
        apply(decision.action, status);
        return;
      }
      ++attempts;
      lock.unlock();
      ports_.sleep(decision.sleepBeforeRetrySec);
      lock.lock();
    }
  }

  // Run from a worker whose port or closure threw: the run cannot go on.
  void fail(const std::string& error) {
    std::lock_guard lock(mutex_);
    setStop(PartStop::unexpected(0, error));
  }

  PartRun result() {
    std::lock_guard lock(mutex_);
    PartRun run;
    run.stop = stop_.value_or(PartStop::unexpected(
        0, "части кончились, а закон не сказал, что пора подтверждать"));
    run.sentParts = sent_;
    run.sentBytes = sentBytes_;
    run.freshParts = fresh_;
    return run;
  }

 private:
  UploadState stateFor(std::int64_t attempts) const {
    UploadState state;
    state.step = UploadStep::part;
    state.journal = journal_;
    state.fileMatchesJournal = true;
    state.partAttemptsDone = attempts;
    state.grantPartsLeft =
        static_cast<std::int64_t>(queue_.size()) - static_cast<std::int64_t>(sent_.size());
    state.linksExpireInSec = linksExpireInSec_();
    return state;
  }

  // Whether the part may go out although its links are about to expire.
  bool continueAfterNearExpiry(std::int64_t attempts) {
    UploadDecision decision;
    try {
      decision = decide_(stateFor(attempts), UploadSignal::event(UploadEvent::linksNearExpiry));
    } catch (const std::exception& e) {
      setStop(PartStop::unexpected(0, e.what()));
      return false;
    }
    if (decision.action == UploadAction::uploadParts) return true;
    apply(decision.action, 0);
    return false;
  }

  void apply(UploadAction action, std::int64_t status) {
    switch (action) {
      case UploadAction::uploadParts:
        return;
      case UploadAction::grContinue:
        return setStop(PartStop::regrant());
      case UploadAction::grRestart:
        return setStop(PartStop::restart());
      case UploadAction::completeRetry:
        return setStop(PartStop::allPartsSent());
      default:
        return setStop(PartStop::unexpected(
            status, "неожиданное действие на части: " + std::string(rawValue(action))));
    }
  }

  // The first stop wins and is never replaced.
  void setStop(PartStop stop) {
    if (!stop_) stop_ = std::move(stop);
  }

  std::mutex mutex_;
  const std::vector<GrantPart> queue_;
  const std::int64_t partSize_;
  const UploadJournal& journal_;
  const std::function<std::int64_t()>& linksExpireInSec_;
  const PartSenderPorts& ports_;
  const DecideUploadFn& decide_;
  std::size_t next_ = 0;
  std::vector<std::int64_t> sent_;
  std::int64_t sentBytes_ = 0;
  std::optional<PartStop> stop_;
  bool defectReported_ = false;
  std::int64_t fresh_ = 0;
};

}  // namespace

PartRun sendParts(std::vector<GrantPart> parts, std::int64_t partSize,
                  const UploadJournal& journal,
                  const std::function<std::int64_t()>& linksExpireInSec,
                  const PartSenderPorts& ports, const DecideUploadFn& decide) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const GrantPart& a, const GrantPart& b) { return a.part < b.part; });
  if (parts.empty()) return PartRun{PartStop::allPartsSent(), {}, 0, 0};

  const auto workers = std::min<std::size_t>(parts.size(),
                                             static_cast<std::size_t>(UploadRules::parallelParts));
  PartRunner runner(std::move(parts), partSize, journal, linksExpireInSec, ports, decide);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  auto work = [&runner] {
    try {
      while (auto part = runner.take()) runner.sendOne(*part);
    } catch (const std::exception& e) {
      runner.fail(e.what());
    } catch (...) {
      runner.fail("заливка частей: сбой порта");
    }
  };
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers than wanted still finish the queue
    }
  }
  if (threads.empty()) work();
  for (auto& thread : threads) thread.join();
  return runner.result();
}

}  // namespace quorbel::upload
