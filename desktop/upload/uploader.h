#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/upload/upload_status.h"
#include "desktop/upload/uploader_environment.h"
#include "platform/runloop/locked.h"
#include "upload_core/direct_upload_run.h"

namespace quorbel {

// Delivers the recordings waiting in the queue folder to the user's account.
// An actor: its state lives on its own serial queue, where the blocking
// server calls run too; the status, the account and the capture probe are
// reached on the main loop. Passes never overlap: a flush asked for while one
// runs only makes the running one pass once more.
//
// Called from any thread: flushQueue, startWatchingNetwork, parkNotCall.
class Uploader {
 public:
  explicit Uploader(UploaderEnvironment environment);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Sweeps stale part files, and when an account is signed in, sends what
  // waits; again while asked meanwhile; then gives memory back unless a
  // recording is being captured. Returns at once.
  void flushQueue();
  // Starts the network watch once; later calls do nothing. A path that
  // comes back flushes at once.
  void startWatchingNetwork();
  // A sign-in: the network watch starts (once) and the queue is flushed.
  void signedIn();
  // Moves a recording judged not to be a call out of the queue. When it
  // cannot be moved, it is marked so that it is never sent.
  void parkNotCall(const std::filesystem::path& url);

  // ---- what happened, for the application and tests ----
  // Flushes that ran to their end (also the signed-out ones).
  std::uint64_t flushesDone() const { return flushesDone_.load(); }
  std::uint64_t passesDone() const { return passesDone_.load(); }
  std::uint64_t reliefsDone() const { return reliefs_.load(); }
  bool busy() const;
  double backoffSec() const;
  bool retryScheduled() const;
  bool networkWatched() const;

  // ---- shared with the status ----
  struct Report {
    std::int64_t status = 0;
    std::string reason;
  };
  // A failed upload as the user sees it: a refusal notice, or the clearing
  // of a stale one. Main loop.
  static Report report(const std::exception& error, const std::optional<std::filesystem::path>& file,
                       UploadStatusSink& sink);
  // A delivery that carries a message for the user. Main loop.
  static bool tellDelivered(const std::string& messageRu, bool wantsDelete,
                            UploadStatusSink& sink);

  // "<name> · <medium date, short time>" of a recording.
  static std::string autoTitle(const std::filesystem::path& url, const std::string& language,
                               const platform::Clock& clock);
  // The direct run's ports for one file.
  upload::DirectUploadPorts ports(const std::filesystem::path& url, const std::string& token,
                                  const upload::UploadJournalStore& journal) const;

  // ---- memory relief ----
  using Snapshot = platform::ProcessMemory::Snapshot;
  static nlohmann::json memoryFields(const std::optional<Snapshot>& before,
                                     const std::optional<Snapshot>& after);
  static void warnIfPeak(const std::optional<Snapshot>& before, const std::optional<Snapshot>& after,
                         const std::string& file);
  static void warnIfNotReturned(std::optional<std::uint64_t> start,
                                std::optional<std::uint64_t> after, double ms);
  static double megabytes(double bytes);
  // The upload grew the footprint by more than 15 MiB.
  static bool peaked(const std::optional<Snapshot>& before, const std::optional<Snapshot>& after);
  // After the relief the footprint is still over 10 MiB above the start, or
  // the relief took over 50 ms.
  static bool notReturned(std::optional<std::uint64_t> start, std::optional<std::uint64_t> after,
                          double ms);

 private:
  struct Delivery;
  struct Life;

  // Queue.
  void flushBody(bool fromNetwork);
  void runQueueOnce(int sweptSlices);
  void scheduleRetry();
  void networkBack();
  void pathChanged(bool ok);
  void upload(const std::filesystem::path& url);
  Delivery sendBytes(const std::filesystem::path& url, const CreateResult& created,
                     std::int64_t size);
  std::optional<platform::ProcessMemory::Relief> relieveIfOwed(
      std::optional<std::uint64_t> startFootprint);
  bool heldAsNotCall(const std::filesystem::path& url) const;

  // Runs `work` on the main loop and waits for its answer; nothing when the
  // uploader is being torn down.
  template <class T>
  std::optional<T> onMain(std::function<T()> work);
  void postMain(std::function<void()> work);

  std::filesystem::path partDir() const;
  platform::Scheduler& timers() const;

  UploaderEnvironment env_;
  std::shared_ptr<Life> life_;

  // Any thread: whether a flush runs, and whether one more pass was asked for.
  mutable std::mutex flagsMutex_;
  bool busy_ = false;
  bool rerunRequested_ = false;

  // Queue only.
  bool netSatisfied_ = true;
  bool reliefOwed_ = false;
  double backoffSec_ = 0;
  platform::TimerHandle retryTask_;

  std::atomic<bool> watching_{false};
  std::unique_ptr<platform::PathMonitor> netMonitor_;
  platform::Locked<std::set<std::filesystem::path>> notCallHolds_;
  std::atomic<std::uint64_t> flushesDone_{0};
  std::atomic<std::uint64_t> passesDone_{0};
  std::atomic<std::uint64_t> reliefs_{0};
  std::atomic<double> backoffSeen_{0};
  std::atomic<bool> retrySeen_{false};
};

}  // namespace quorbel
