// Moves out of the queue and the clean-up of what earlier runs left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "desktop/capture/file_hold.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/capture/store_files.h"

namespace quorbel {

namespace fs = std::filesystem;

namespace {

constexpr double kBrokenRetention = 1209600;   // 14 days
constexpr double kNotCallRetention = 2592000;  // 30 days
const std::string liftedByNewBuild = "not_media";

fs::path withExtension(const fs::path& file, const std::string& extension) {
  fs::path out = file;
  out.replace_extension(extension);
  return out;
}

}  // namespace

void RecordingsStore::touch(const fs::path& file) const {
  store_files::setModified(file, env.clock->now());
}

bool RecordingsStore::olderThan(const fs::path& file, double seconds) const {
  const auto now = env.clock->now();
  const auto when = store_files::modified(file).value_or(now);
  return when < now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::duration<double>(seconds));
}

fs::path RecordingsStore::queuePlace(const fs::path& url) const {
  std::error_code ec;
  const fs::path queue = directory();
  if (fs::equivalent(url.parent_path(), queue / "partial", ec)) return queue / url.filename();
  return url;
}

bool RecordingsStore::setAside(const fs::path& url, bool broken, const std::string& reason) const {
  const fs::path target = broken ? brokenDirectory() : notCallDirectory();
  const fs::path dest = target / url.filename();
  const fs::path sidecar = sidecarPath(queuePlace(url));
  // The reason stays beside a broken file: the folder alone does not say
  // whether the disk failed, nothing was heard or a run died mid-call.
  auto keepReason = [&](const fs::path& file) {
    if (broken) updateMeta(file, [&](RecordingMeta& meta) { meta.brokenReason = reason; });
  };
  store_files::removeQuietly(dest);
  const std::error_code moveError = store_files::move(url, dest);
  if (!moveError) {
    touch(dest);
    store_files::removeQuietly(sidecarPath(dest));
    store_files::move(sidecar, sidecarPath(dest));
    keepReason(dest);
    postQueueChanged();
    return true;
  }
  const fs::path fallback = withExtension(queuePlace(url), broken ? ".brokenrec" : ".notcallrec");
  store_files::removeQuietly(fallback);
  const bool movedAside = !store_files::move(url, fallback);
  if (movedAside) {
    store_files::move(sidecar, sidecarPath(fallback));
    keepReason(fallback);
    if (broken) touch(fallback);
  }
  env.reports.error(std::system_error(moveError, "move"),
                    broken ? "store.mark_broken" : "store.mark_notcall",
                    {{"файл", url.filename().string()}, {"убрали_из_очереди", movedAside}});
  postQueueChanged();
  return broken ? false : movedAside;
}

bool RecordingsStore::markBroken(const fs::path& url, const std::string& reason) const {
  return setAside(url, true, reason);
}

bool RecordingsStore::markNotCall(const fs::path& url) const { return setAside(url, false, {}); }

void RecordingsStore::discard(const fs::path& url) const {
  const fs::path sidecar = sidecarPath(queuePlace(url));
  store_files::removeQuietly(url);
  store_files::removeQuietly(sidecar);
  postQueueChanged();
}

std::optional<fs::path> RecordingsStore::admit(const fs::path& url) const {
  const fs::path dest = directory() / url.filename();
  std::error_code ec;
  if (fs::equivalent(url, dest, ec)) return dest;
  store_files::removeQuietly(dest);
  if (const std::error_code error = store_files::move(url, dest); error) {
    env.reports.warn("запись не переехала в очередь отправки", "capture.finalize",
                     {{"файл", url.filename().string()}});
    return std::nullopt;
  }
  postQueueChanged();
  return dest;
}

void RecordingsStore::markUploaded(const fs::path& url, UploadReceipt receipt,
                                   bool wantsDelete) const {
  const std::string name = url.filename().string();
  const auto verdict = upload::localCopyVerdict(receipt, wantsDelete);
  if (verdict == upload::LocalCopyVerdict::leave) {
    env.reports.warn("успех отправки без расписки, запись оставлена в очереди",
                     "store.mark_uploaded_no_receipt", {{"файл", name}});
    return;
  }
  if (verdict == upload::LocalCopyVerdict::deleteCopy) {
    if (::unlink(url.c_str()) == 0) {
      quorbel::removeMeta(url);
    } else {
      env.reports.error(std::system_error(errno, std::generic_category(), "delete"),
                        "store.delete_local_copy", {{"файл", name}});
    }
    postQueueChanged();
    return;
  }
  const fs::path dest = uploadedDirectory() / name;
  store_files::removeQuietly(dest);
  if (const auto error = store_files::move(url, dest); !error) {
    quorbel::removeMeta(url);
  } else {
    env.reports.error(std::system_error(error, "move"), "store.mark_uploaded", {{"файл", name}});
  }
  postQueueChanged();
}

int RecordingsStore::sweepNotCall() const {
  int n = 0;
  for (const auto& file : store_files::entriesWithExtension(directory() / "notcall", "m4a")) {
    if (!olderThan(file, kNotCallRetention)) continue;
    store_files::removeQuietly(file);
    quorbel::removeMeta(file);
    ++n;
  }
  return n;
}

int RecordingsStore::sweepBroken() const {
  int n = 0;
  for (const auto& file : store_files::entriesWithExtension(directory() / "broken", "m4a")) {
    if (!olderThan(file, kBrokenRetention)) continue;
    store_files::removeQuietly(file);
    quorbel::removeMeta(file);
    ++n;
  }
  return n;
}

std::vector<fs::path> RecordingsStore::notCallFiles() const {
  const fs::path dir = directory();
  auto out = store_files::entriesWithExtension(dir / "notcall", "m4a");
  for (auto& file : store_files::entriesWithExtension(dir, "notcallrec")) out.push_back(file);
  return out;
}

int RecordingsStore::gcOrphans(bool includingActiveArea) const {
  const fs::path dir = directory();
  const fs::path partial = dir / "partial";
  int n = 0;
  int found = 0;

  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    if (store_files::hasExtension(entry, "meta")) {
      if (!includingActiveArea) continue;
      const fs::path recording = entry.parent_path() / entry.stem();
      std::error_code e1, e2;
      // partial/ first: a recording moving on from there into the queue
      // meanwhile is then found in one place or the other.
      if (!fs::exists(partial / recording.filename(), e1) && !fs::exists(recording, e2)) {
        store_files::removeQuietly(entry);
        ++n;
      }
    } else if (store_files::hasExtension(entry, "part")) {
      store_files::removeQuietly(entry);
      ++n;
    } else if (store_files::hasExtension(entry, "notcallrec")) {
      if (olderThan(entry, kNotCallRetention)) {
        store_files::removeQuietly(entry);
        quorbel::removeMeta(entry);
        ++n;
      }
    } else if (store_files::hasExtension(entry, "brokenrec")) {
      if (olderThan(entry, kBrokenRetention)) {
        store_files::removeQuietly(entry);  // its sidecar waits for the "meta" rule
        ++n;
      }
    }
  }
  n += sweepBroken();
  n += sweepNotCall();

  if (includingActiveArea) {
    for (const auto& entry : store_files::entriesWithExtension(partial, "m4a")) {
      // A file held is one another copy of the application still writes or
      // judges: no crash left it, and it is not ours to move.
      const auto hold = FileHold::tryHold(entry);
      if (!hold) {
        std::error_code gone;
        if (fs::exists(entry, gone)) {
          env.reports.crumb("запись занята другой копией программы, не трогаем", "store",
                            {{"файл", entry.filename().string()}});
        }
        continue;
      }
      ++found;
      const std::int64_t megabytes = store_files::fileSize(entry).value_or(0) / (1 << 20);
      const auto seconds = playableSeconds(entry);
      if (seconds && *seconds > 0.5) {
        const fs::path dest = dir / entry.filename();
        store_files::removeQuietly(dest);
        if (!store_files::move(entry, dest)) {
          env.reports.crumb("брошенная запись оказалась целой, забрали в очередь", "store",
                            {{"секунд", static_cast<std::int64_t>(*seconds)},
                             {"мегабайт", megabytes}});
          postQueueChanged();
          continue;
        }
      }
      env.reports.warn("осталась недописанная запись прошлой сессии", "store.orphan_partial",
                       {{"файл", entry.filename().string()},
                        {"мегабайт", megabytes},
                        {"уснули_перед_смертью",
                         env.sleptWhileRecording ? env.sleptWhileRecording() : false}});
      markBroken(entry, brokenUnfinished);
      ++n;
    }
  }
  if (n >= 1) env.reports.crumb("подмёл мусор прошлой сессии", "store", {{"файлов", n}});
  return found;
}

int RecordingsStore::clearRefusalsOnNewBuild(const std::string& current,
                                             const std::string& lastSeen) const {
  if (current == lastSeen) return 0;
  int lifted = 0;
  for (const auto& url : list()) {
    const auto size = store_files::fileSize(url);
    if (!size) continue;
    const auto code = journalRefusalCode(journalOf(url), *size);
    if (!code || *code != liftedByNewBuild) continue;
    bool cleared = false;
    withSidecarLock(url, [&] {
      auto meta = readMeta(url);
      if (!meta || !meta->upload) return;
      nlohmann::json record = *meta->upload;
      record["rejected"] = "";
      meta->upload = record;
      quorbel::writeMeta(*meta, url);
      cleared = true;
    });
    if (cleared) ++lifted;
  }
  return lifted;
}

}  // namespace quorbel
