#include "platform/process/process_claim.h"

#include <charconv>
#include <string>
#include <vector>

#include "platform/process/proc_process_info.h"

namespace quorbel::platform {

namespace {

namespace fs = std::filesystem;

// Whether the process `hostPid` is the user's, is `reportedPid` in its own
// namespace and runs the executable the report names.
bool fits(const fs::path& procRoot, std::int32_t hostPid, std::int32_t reportedPid,
          std::string_view binary, uid_t uid, bool nested) {
  const ProcProcessInfo proc(procRoot);
  const ProcStatus status = proc.status(hostPid);
  if (!status.realUid || *status.realUid != uid) return false;
  // A kernel without NSpid has no namespaces to tell apart.
  const std::int32_t own = status.nsPids.empty() ? hostPid : status.nsPids.back();
  if (own != reportedPid || (status.nsPids.size() > 1) != nested) return false;
  const ExecutablePath exe = proc.executablePath(hostPid);
  if (!exe.ok()) return false;
  const std::string_view name = plainExecutableName(binary);
  // A name marked replaced is only true of a process whose file was.
  if (name.size() != binary.size() && !exe.replaced) return false;
  return fs::path(exe.path).filename() == name;
}

std::optional<std::int32_t> parsePid(const std::string& name) {
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::int32_t> reportedProcessOnHost(std::int32_t pid, std::string_view binary,
                                                  const fs::path& procRoot, uid_t uid) {
  if (pid <= 0 || plainExecutableName(binary).empty()) return std::nullopt;
  if (fits(procRoot, pid, pid, binary, uid, false)) return pid;
  std::optional<std::int32_t> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(procRoot, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto host = parsePid(it->path().filename().string());
    if (!host || !fits(procRoot, *host, pid, binary, uid, true)) continue;
    // Two sandboxes may each hold a process under the same pid and name:
    // nothing tells which one spoke.
    if (found) return std::nullopt;
    found = host;
  }
  return found;
}

bool selfReportedProcessHolds(std::int32_t pid, std::string_view binary, const fs::path& procRoot,
                              uid_t uid) {
  return reportedProcessOnHost(pid, binary, procRoot, uid).has_value();
}

}  // namespace quorbel::platform
