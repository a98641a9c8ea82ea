#include "platform/process/other_copies.h"

#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <string>

#include "platform/process/proc_process_info.h"

namespace quorbel::platform {

namespace {

struct Executable {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool fileKnown = false;
};

// The file a process runs: its path from the link, its identity from the
// file the link leads to (which outlives a replacement at that path).
std::optional<Executable> executableOf(const ProcProcessInfo& info, const std::filesystem::path& procRoot,
                                       std::int32_t pid) {
  const ExecutablePath exe = info.executablePath(pid);
  if (!exe.ok()) return std::nullopt;
  Executable out{exe.path};
  struct stat st {};
  if (::stat((procRoot / std::to_string(pid) / "exe").c_str(), &st) == 0) {
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.fileKnown = true;
  }
  return out;
}

bool numeric(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

namespace {

enum class Match { sameExecutable, anyInstall };

std::vector<std::int32_t> copies(std::int32_t self, const std::filesystem::path& procRoot, uid_t uid, Match match) {
  const ProcProcessInfo info(procRoot);
  const auto mine = executableOf(info, procRoot, self);
  if (!mine) return {};
  const std::string myName = std::filesystem::path(mine->path).filename().string();
  std::vector<std::int32_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!numeric(name) || name.size() > 9) continue;
    const auto pid = static_cast<std::int32_t>(std::stol(name));
    if (pid == self) continue;
    // Another user's processes do not show their executable anyway; the
    // owner is checked first so that none of theirs is even looked at.
    const auto owner = info.realUid(pid);
    if (!owner || *owner != uid) continue;
    const auto theirs = executableOf(info, procRoot, pid);
    if (!theirs) continue;
    const bool sameFile = mine->fileKnown && theirs->fileKnown && mine->device == theirs->device &&
                          mine->inode == theirs->inode;
    const bool sameName = match == Match::anyInstall && !myName.empty() &&
                          std::filesystem::path(theirs->path).filename().string() == myName;
    if (!sameFile && theirs->path != mine->path && !sameName) continue;
    if (info.ended(pid)) continue;
    out.push_back(pid);
  }
  return out;
}

}  // namespace

std::vector<std::int32_t> otherCopies(std::int32_t self, const std::filesystem::path& procRoot, uid_t uid) {
  return copies(self, procRoot, uid, Match::sameExecutable);
}

std::vector<std::int32_t> copiesOfTheApplication(std::int32_t self, const std::filesystem::path& procRoot,
                                                 uid_t uid) {
  return copies(self, procRoot, uid, Match::anyInstall);
}

bool anotherCopyRunning() { return !otherCopies().empty(); }

}  // namespace quorbel::platform
