#include "desktop/capture/recordings_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "desktop/capture/store_files.h"
#include "desktop/services/loc.h"

namespace quorbel {

namespace fs = std::filesystem;

namespace {

std::string englishText(const std::string& key) {
  if (key == "store.lowDisk") return "Low disk space: free some up to keep recording.";
  if (key == "store.queueFull") {
    return "%d GB of unsent recordings piled up: upload or delete old ones.";
  }
  return key;
}

std::string formatInteger(std::string text, std::int64_t value) {
  const auto at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
  return text;
}

std::optional<DiskSpace> statVolume(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return DiskSpace{static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize),
                   static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize)};
}

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/tmp";
}

}  // namespace

bool ensurePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    // Nobody but us should have put a link here; never follow it.
    ::unlink(folder.c_str());
    if (::mkdir(folder.c_str(), 0700) != 0 || ::lstat(folder.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

RecordingsStoreEnvironment RecordingsStoreEnvironment::standard() {
  RecordingsStoreEnvironment env;
  env.volumeCapacity = statVolume;
  env.localized = [](const std::string& key) { return Loc::string(key); };
  env.sleptWhileRecording = [] { return false; };
  return env;
}

RecordingsStore& RecordingsStore::shared() {
  static RecordingsStore* store = new RecordingsStore();
  return *store;
}

fs::path RecordingsStore::supportRoot() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    base = homeFolder() / ".local" / "share";
  }
  const fs::path rootFolder = base / "quorbel";
  ensurePrivateFolder(rootFolder);
  return rootFolder;
}

fs::path RecordingsStore::directory() const {
  const fs::path dir = root ? *root : supportRoot() / "recordings";
  ensurePrivateFolder(dir);
  return dir;
}

fs::path RecordingsStore::partialURL(const fs::path& url) const {
  const fs::path folder = directory() / "partial";
  ensurePrivateFolder(folder);
  return folder / url.filename();
}

fs::path RecordingsStore::uploadedDirectory() const {
  const fs::path folder = directory() / "uploaded";
  ensurePrivateFolder(folder);
  return folder;
}

fs::path RecordingsStore::brokenDirectory() const {
  const fs::path folder = directory() / "broken";
  ensurePrivateFolder(folder);
  return folder;
}

fs::path RecordingsStore::notCallDirectory() const {
  const fs::path folder = directory() / "notcall";
  ensurePrivateFolder(folder);
  return folder;
}

std::vector<fs::path> RecordingsStore::list() const {
  return store_files::entriesWithExtension(directory(), "m4a");
}

std::optional<JournalFields> RecordingsStore::journalOf(const fs::path& url) const {
  auto meta = readMeta(url);
  if (!meta || !meta->upload) return std::nullopt;
  return readJournalFields(*meta->upload);
}

bool RecordingsStore::refusedForever(const fs::path& url) const {
  const auto size = store_files::fileSize(url);
  if (!size) return false;
  return journalRefusalCode(journalOf(url), *size).has_value();
}

RecordingsStore::Split RecordingsStore::pendingSplit() const {
  Split split;
  for (const auto& url : list()) {
    if (refusedForever(url)) {
      split.refused.push_back(url);
      continue;
    }
    const auto size = store_files::fileSize(url);
    const auto journal = size ? journalOf(url) : std::nullopt;
    if (journal && journal->delivered && journal->size == *size) continue;
    split.waiting.push_back(url);
  }
  return split;
}

std::int64_t RecordingsStore::bytes(const std::vector<fs::path>& files) const {
  std::int64_t total = 0;
  for (const auto& file : files) total += store_files::fileSize(file).value_or(0);
  return total;
}

int RecordingsStore::brokenCount() const {
  const fs::path dir = directory();
  return static_cast<int>(store_files::entriesWithExtension(dir / "broken", "m4a").size() +
                          store_files::entriesWithExtension(dir, "brokenrec").size());
}

DiskSpace RecordingsStore::diskSpace() const {
  auto space = env.volumeCapacity ? env.volumeCapacity(directory()) : std::nullopt;
  if (!space || space->total <= 0) return {std::numeric_limits<std::int64_t>::max(), 0};
  return *space;
}

std::int64_t RecordingsStore::requiredFreeBytes(std::int64_t total) const {
  if (total < 1) return 0;
  const auto share = static_cast<std::int64_t>(minFreeFraction * static_cast<double>(total));
  return std::min(minFreeBytes, share);
}

RecordingsStore::Gate RecordingsStore::canRecord() const {
  auto text = [&](const std::string& key) {
    return env.localized ? env.localized(key) : englishText(key);
  };
  const DiskSpace space = diskSpace();
  if (space.free < requiredFreeBytes(space.total)) return {false, text("store.lowDisk")};
  const Split split = pendingSplit();
  if (bytes(split.waiting) >= maxQueueBytes) {
    return {false, formatInteger(text("store.queueFull"), maxQueueBytes / (std::int64_t{1} << 30))};
  }
  return {true, ""};
}

std::string RecordingsStore::idempotencyKey(const fs::path& url) const {
  const std::string base = url.stem().string();
  const auto journal = journalOf(url);
  if (journal && journal->manualAttempt != 0) {
    return base + "#" + std::to_string(journal->manualAttempt);
  }
  return base;
}

bool RecordingsStore::writeMeta(const RecordingMeta& meta, const fs::path& url) const {
  return quorbel::writeMeta(meta, url);
}

std::optional<RecordingMeta> RecordingsStore::parseMeta(std::string_view bytes) {
  return RecordingMeta::parse(bytes);
}

void RecordingsStore::removeMeta(const fs::path& url) const { quorbel::removeMeta(url); }

void RecordingsStore::writeName(const std::string& name, const fs::path& url) const {
  quorbel::writeName(name, url);
}

JournalRaw RecordingsStore::loadJournal(const fs::path& url) const { return loadJournalRaw(url); }

bool RecordingsStore::saveJournal(const fs::path& url, const nlohmann::json& record) const {
  return quorbel::saveJournal(url, record);
}

void RecordingsStore::postQueueChanged() const {
  if (env.notifications != nullptr) env.notifications->post(qorQueueChanged);
}

}  // namespace quorbel
