#include "desktop/capture/sidecar_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

namespace quorbel {

namespace {

// One lock per sidecar path, held by every read-modify-write of that
// sidecar in this process. Entries live while someone holds or waits.
class SidecarLocks {
 public:
  void lock(const std::string& key) {
    std::unique_lock guard(mutex_);
    Entry& entry = entries_[key];
    ++entry.users;
    released_.wait(guard, [&] { return !entry.held; });
    entry.held = true;
  }
  void unlock(const std::string& key) {
    {
      std::lock_guard guard(mutex_);
      auto it = entries_.find(key);
      it->second.held = false;
      if (--it->second.users == 0) entries_.erase(it);
    }
    released_.notify_all();
  }

 private:
  struct Entry {
    bool held = false;
    int users = 0;
  };
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Entry> entries_;
};

std::mutex observerMutex;
std::function<void(SidecarStep)>& observer() {
  static auto* instance = new std::function<void(SidecarStep)>();
  return *instance;
}

void stepDone(SidecarStep step) {
  std::function<void(SidecarStep)> told;
  {
    std::lock_guard lock(observerMutex);
    told = observer();
  }
  if (told) told(step);
}

// The rename is in the folder's entries: only a flush of the folder makes it
// outlast a power cut.
bool syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

SidecarLocks& locks() {
  static SidecarLocks* instance = new SidecarLocks();
  return *instance;
}

std::string lockKey(const std::filesystem::path& recording) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(sidecarPath(recording), ec);
  return (ec ? sidecarPath(recording) : absolute).lexically_normal().string();
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> readBytes(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::filesystem::path sidecarPath(const std::filesystem::path& recording) {
  return recording.string() + ".meta";
}

bool writeMeta(const RecordingMeta& meta, const std::filesystem::path& recording,
               SidecarWrite mode) {
  std::string text;
  try {
    text = meta.encode();
  } catch (const std::exception&) {
    return false;
  }
  const std::filesystem::path target = sidecarPath(recording);
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return false;
  const bool durable = mode == SidecarWrite::durable;
  bool written = writeAll(fd, text);
  if (written) stepDone(SidecarStep::tempWritten);
  if (written && durable) {
    written = ::fsync(fd) == 0;
    if (written) stepDone(SidecarStep::tempSynced);
  }
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());  // only the temporary file this call made
    return false;
  }
  stepDone(SidecarStep::renamed);
  if (!durable) return true;
  // The new record is in place either way; false tells that it may not
  // outlast a power cut.
  if (!syncFolder(folder)) return false;
  stepDone(SidecarStep::folderSynced);
  return true;
}

std::optional<RecordingMeta> readMeta(const std::filesystem::path& recording) {
  auto bytes = readBytes(sidecarPath(recording));
  if (!bytes) return std::nullopt;
  return RecordingMeta::parse(*bytes);
}

void removeMeta(const std::filesystem::path& recording) {
  std::error_code ec;
  std::filesystem::remove(sidecarPath(recording), ec);
}

void withSidecarLock(const std::filesystem::path& recording, const std::function<void()>& work) {
  const std::string key = lockKey(recording);
  locks().lock(key);
  try {
    work();
  } catch (...) {
    locks().unlock(key);
    throw;
  }
  locks().unlock(key);
}

bool updateMeta(const std::filesystem::path& recording,
                const std::function<void(RecordingMeta&)>& change, SidecarWrite mode) {
  bool result = false;
  withSidecarLock(recording, [&] {
    RecordingMeta meta = readMeta(recording).value_or(RecordingMeta{});
    change(meta);
    result = writeMeta(meta, recording, mode);
  });
  return result;
}

void writeName(const std::string& name, const std::filesystem::path& recording) {
  if (name.empty()) return;
  updateMeta(recording, [&](RecordingMeta& meta) { meta.name = name; });
}

JournalRaw loadJournalRaw(const std::filesystem::path& recording) {
  const auto path = sidecarPath(recording);
  auto bytes = readBytes(path);
  if (!bytes) {
    std::error_code ec;
    return {std::filesystem::exists(path, ec) ? JournalRaw::Kind::unreadable
                                              : JournalRaw::Kind::absent,
            {}};
  }
  auto meta = RecordingMeta::parse(*bytes);
  if (!meta || !meta->upload) return {JournalRaw::Kind::absent, {}};
  return {JournalRaw::Kind::found, *meta->upload};
}

bool saveJournal(const std::filesystem::path& recording, const nlohmann::json& record,
                 SidecarWrite mode) {
  return updateMeta(recording, [&](RecordingMeta& meta) { meta.upload = record; }, mode);
}

void setSidecarStepObserver(std::function<void(SidecarStep)> told) {
  std::lock_guard lock(observerMutex);
  observer() = std::move(told);
}

}  // namespace quorbel
