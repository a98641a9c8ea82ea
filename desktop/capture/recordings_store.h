#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/capture/capture_reports.h"
#include "desktop/capture/sidecar_file.h"
#include "platform/notify_center/notification_center.h"
#include "platform/runloop/clock.h"
#include "upload_core/decision_types.h"
#include "upload_core/upload_journal_store.h"

namespace quorbel {

// Posted whenever the content of the queue changes.
inline constexpr const char* qorQueueChanged = "quorbel.queueChanged";

using upload::UploadReceipt;

struct DiskSpace {
  std::int64_t free = 0;
  std::int64_t total = 0;
};

// What the store needs from the rest of the application.
struct RecordingsStoreEnvironment {
  const platform::Clock* clock = &platform::SystemClock::shared();
  CaptureReports reports = CaptureReports::telemetry();
  platform::NotificationCenter* notifications = &platform::NotificationCenter::defaultCenter();
  // Available and total bytes of the volume holding a folder; absent when
  // they cannot be read.
  std::function<std::optional<DiskSpace>(const std::filesystem::path&)> volumeCapacity;
  // The text of a localisation key.
  std::function<std::string(const std::string& key)> localized;
  // Whether the machine went to sleep during the last recording.
  std::function<bool()> sleptWhileRecording;

  static RecordingsStoreEnvironment standard();
};

enum class FolderState {
  ok,       // a folder of ours, private to us
  failed,   // could not be made, is not a folder of ours, or stays wider than 0700
  refused,  // a link that leads to no folder, or to a folder that is not ours
};

// The on-disk queue of recordings. It keeps no state in memory: every
// operation works on the file system afresh, never throws, and turns
// file-system failures into neutral results. Its folders are private to the
// user (0700).
class RecordingsStore {
 public:
  std::int64_t maxQueueBytes = 5368709120;  // 5 GiB
  std::int64_t minFreeBytes = 2147483648;   // 2 GiB
  double minFreeFraction = 0.1;
  // When present, the queue folder itself.
  std::optional<std::filesystem::path> root;
  RecordingsStoreEnvironment env = RecordingsStoreEnvironment::standard();

  // The one store the application uses.
  static RecordingsStore& shared();

  // $XDG_DATA_HOME/quorbel, else ~/.local/share/quorbel; created on access.
  static std::filesystem::path supportRoot();
  // The support folder of a process whose environment gives `value` for a
  // variable (nothing when it is unset); not created.
  static std::filesystem::path supportRootFor(
      const std::function<std::optional<std::string>(const char* name)>& value);
  // Whether another live copy of this application works on this user's
  // support folder, beside this process.
  static bool usedByAnotherCopy();
  // Those copies, by process id; one whose environment cannot be read is
  // among them (it might share the folder) unless it ended meanwhile. Told
  // from `procRoot` beside `self` (a test may point them elsewhere).
  static std::vector<std::int32_t> copiesSharingTheFolder(std::int32_t self = ::getpid(),
                                                          const std::filesystem::path& procRoot = "/proc");
  std::filesystem::path directory() const;
  std::filesystem::path partialURL(const std::filesystem::path& url) const;
  std::filesystem::path uploadedDirectory() const;
  std::filesystem::path brokenDirectory() const;
  std::filesystem::path notCallDirectory() const;

  // ---- queue and gates ----
  std::vector<std::filesystem::path> list() const;
  struct Split {
    std::vector<std::filesystem::path> waiting;
    std::vector<std::filesystem::path> refused;
  };
  Split pendingSplit() const;
  bool refusedForever(const std::filesystem::path& url) const;
  std::int64_t bytes(const std::vector<std::filesystem::path>& files) const;
  int brokenCount() const;
  DiskSpace diskSpace() const;
  std::int64_t requiredFreeBytes(std::int64_t total) const;
  struct Gate {
    bool ok = true;
    std::string reason;
  };
  Gate canRecord() const;
  std::string idempotencyKey(const std::filesystem::path& url) const;

  // ---- moves and clean-up ----
  // Why a recording was set aside as broken; the code is kept in its sidecar.
  static constexpr const char* brokenWriteFailed = "write_failed";
  static constexpr const char* brokenEmpty = "empty";
  static constexpr const char* brokenUnfinished = "unfinished";
  // A recording that waits in partial/ (or lies in the queue) is moved with
  // its sidecar; the sidecar of one in partial/ lies in the queue folder.
  bool markBroken(const std::filesystem::path& url,
                  const std::string& reason = brokenWriteFailed) const;
  bool markNotCall(const std::filesystem::path& url) const;
  void discard(const std::filesystem::path& url) const;
  // A finished recording that waited in partial/ for its verdict joins the
  // queue, where the uploader sees it; its place there, or absent when it
  // could not move (it stays in partial/ and the next start takes it in).
  std::optional<std::filesystem::path> admit(const std::filesystem::path& url) const;
  // A recording's place in the queue: the file itself, or for one still in
  // partial/ the place it takes when admitted, beside which its sidecar
  // already lies.
  std::filesystem::path queuePlace(const std::filesystem::path& url) const;
  void markUploaded(const std::filesystem::path& url, UploadReceipt receipt,
                    bool wantsDelete) const;
  int gcOrphans(bool includingActiveArea) const;
  std::vector<std::filesystem::path> notCallFiles() const;
  // Seconds of audio a file plays; absent when it does not open as audio.
  static std::optional<double> playableSeconds(const std::filesystem::path& url);
  int clearRefusalsOnNewBuild(const std::string& current, const std::string& lastSeen) const;

  // ---- sidecars ----
  bool writeMeta(const RecordingMeta& meta, const std::filesystem::path& url) const;
  static std::optional<RecordingMeta> parseMeta(std::string_view bytes);
  void removeMeta(const std::filesystem::path& url) const;
  void writeName(const std::string& name, const std::filesystem::path& url) const;
  // The two halves of the uploader's journal store over this recording's sidecar.
  JournalRaw loadJournal(const std::filesystem::path& url) const;
  bool saveJournal(const std::filesystem::path& url, const nlohmann::json& record) const;
  // The uploader's journal over this recording's sidecar: every load and save
  // works on the file afresh, saves go through the sidecar's lock and atomic
  // write, and stores for the same sidecar share one gate.
  upload::UploadJournalStore uploadJournal(const std::filesystem::path& url) const;

 private:
  bool setAside(const std::filesystem::path& url, bool broken, const std::string& reason) const;
  int sweepNotCall() const;
  int sweepBroken() const;
  std::optional<JournalFields> journalOf(const std::filesystem::path& url) const;
  bool olderThan(const std::filesystem::path& file, double seconds) const;
  void touch(const std::filesystem::path& file) const;
  void postQueueChanged() const;
  struct FolderChain {
    std::filesystem::path queue;
    FolderState queueState = FolderState::ok;
    std::optional<std::filesystem::path> refused;  // the support root or the queue
  };
  // The queue folder, made and checked (with the support root above it).
  FolderChain folders() const;
  std::filesystem::path subfolder(const char* name) const;
  // The first of the support root, queue and partial folders that is a
  // refused link (reported once per run), absent when all may be used.
  std::optional<std::filesystem::path> refusedFolder() const;
};

// Creates a folder (and its parents) private to the user and narrows wider
// rights to 0700. A link in the folder's place (a folder moved to another
// disk and linked back) is followed when it leads to a folder of ours and
// refused otherwise; nothing is ever removed.
FolderState checkPrivateFolder(const std::filesystem::path& folder);
bool ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace quorbel
