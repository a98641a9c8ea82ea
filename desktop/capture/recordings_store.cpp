#include "desktop/capture/recordings_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <set>

#include "desktop/capture/store_files.h"
#include "desktop/services/loc.h"
#include "platform/process/other_copies.h"
#include "platform/process/proc_process_info.h"
#include "platform/runloop/locked.h"

namespace quorbel {

namespace fs = std::filesystem;

namespace {

std::string englishText(const std::string& key) {
  if (key == "store.lowDisk") return "Low disk space: free some up to keep recording.";
  if (key == "store.queueFull") {
    return "%d GB of unsent recordings piled up: upload or delete old ones.";
  }
  if (key == "store.folderRefused") {
    return "The recordings folder is a link that does not lead to a folder of yours: fix the link "
           "to keep recording.";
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

fs::path homeFolder(const std::optional<std::string>& home) {
  if (home && home->starts_with('/')) return *home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/tmp";
}

std::optional<std::string> ownVariable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

FolderState checkPrivateFolder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  // mkdir never creates anything behind a link: a dangling one stays as it is.
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return FolderState::failed;
  if (S_ISLNK(st.st_mode)) {
    // A user who moved the folder to another disk links it back: follow the
    // link to a folder of ours, and refuse (never remove) any other link.
    if (::stat(folder.c_str(), &st) != 0) return FolderState::refused;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return FolderState::refused;
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return FolderState::failed;
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return FolderState::failed;
  return FolderState::ok;
}

bool ensurePrivateFolder(const fs::path& folder) {
  return checkPrivateFolder(folder) == FolderState::ok;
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

namespace {

fs::path supportRootPath() { return RecordingsStore::supportRootFor(ownVariable); }

// A folder inside one whose state is known: nothing is ever created behind a
// refused link, and the folder counts as refused with it.
FolderState checkInside(FolderState parent, const fs::path& folder) {
  return parent == FolderState::refused ? FolderState::refused : checkPrivateFolder(folder);
}

}  // namespace

fs::path RecordingsStore::supportRootFor(const std::function<std::optional<std::string>(const char*)>& value) {
  fs::path base;
  if (const auto xdg = value("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
    base = *xdg;
  } else {
    base = homeFolder(value("HOME")) / ".local" / "share";
  }
  return base / "quorbel";
}

bool RecordingsStore::usedByAnotherCopy() { return !copiesSharingTheFolder().empty(); }

std::vector<std::int32_t> RecordingsStore::copiesSharingTheFolder(std::int32_t self, const fs::path& procRoot) {
  const fs::path mine = supportRootPath();
  const platform::ProcProcessInfo info(procRoot);
  std::vector<std::int32_t> sharing;
  // Copies from every install: two installs on one data folder are two
  // recorders of one call unless they see each other.
  for (const std::int32_t pid : platform::copiesOfTheApplication(self, procRoot)) {
    const auto environment = info.environment(pid);
    // A copy whose environment cannot be read might share the folder,
    // unless it ended while being read (another copy quitting beside us).
    if (!environment) {
      if (!info.ended(pid)) sharing.push_back(pid);
      continue;
    }
    const auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      for (const auto& entry : *environment) {
        if (entry.starts_with(prefix)) return entry.substr(prefix.size());
      }
      return std::nullopt;
    };
    if (supportRootFor(value) == mine) sharing.push_back(pid);
  }
  return sharing;
}

fs::path RecordingsStore::supportRoot() {
  const fs::path rootFolder = supportRootPath();
  checkPrivateFolder(rootFolder);
  return rootFolder;
}

RecordingsStore::FolderChain RecordingsStore::folders() const {
  FolderChain chain;
  if (root) {
    chain.queue = *root;
    chain.queueState = checkPrivateFolder(*root);
  } else {
    const fs::path support = supportRootPath();
    const FolderState supportState = checkPrivateFolder(support);
    if (supportState == FolderState::refused) chain.refused = support;
    chain.queue = support / "recordings";
    chain.queueState = checkInside(supportState, chain.queue);
  }
  if (!chain.refused && chain.queueState == FolderState::refused) chain.refused = chain.queue;
  return chain;
}

fs::path RecordingsStore::directory() const { return folders().queue; }

fs::path RecordingsStore::subfolder(const char* name) const {
  const FolderChain chain = folders();
  const fs::path folder = chain.queue / name;
  checkInside(chain.queueState, folder);
  return folder;
}

fs::path RecordingsStore::partialURL(const fs::path& url) const {
  return subfolder("partial") / url.filename();
}

fs::path RecordingsStore::uploadedDirectory() const { return subfolder("uploaded"); }

fs::path RecordingsStore::brokenDirectory() const { return subfolder("broken"); }

fs::path RecordingsStore::notCallDirectory() const { return subfolder("notcall"); }

std::vector<fs::path> RecordingsStore::list() const {
  if (refusedFolder()) return {};
  return store_files::entriesWithExtension(directory(), "m4a");
}

std::optional<fs::path> RecordingsStore::refusedFolder() const {
  const FolderChain chain = folders();
  std::optional<fs::path> refused = chain.refused;
  if (!refused) {
    const fs::path partial = chain.queue / "partial";
    if (checkInside(chain.queueState, partial) == FolderState::refused) refused = partial;
  }
  if (!refused) return std::nullopt;
  // Once per folder and run: the gate is asked on every poll.
  static platform::Locked<std::set<std::string>> reported;
  if (reported.with([&](auto& seen) { return seen.insert(*refused).second; })) {
    env.reports.warn("папка записей — ссылка не на нашу папку, запись остановлена",
                     "store.folder_refused", {{"папка", refused->filename().string()}});
  }
  return refused;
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
  if (refusedFolder()) return {false, text("store.folderRefused")};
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
