#include "platform/process/process_claim.h"

#include <charconv>
#include <optional>
#include <fstream>
#include <string>

#include "platform/process/proc_process_info.h"

namespace quorbel::platform {

namespace {

// The real uid from a status file's "Uid:\treal\teffective\tsaved\tfs" line.
std::optional<uid_t> realUid(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::string_view rest(line);
    rest.remove_prefix(4);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

}  // namespace

bool selfReportedProcessHolds(std::int32_t pid, std::string_view binary,
                              const std::filesystem::path& procRoot, uid_t uid) {
  if (pid <= 0 || binary.empty()) return false;
  const auto owner = realUid(procRoot / std::to_string(pid) / "status");
  if (!owner || *owner != uid) return false;
  const ExecutablePath exe = ProcProcessInfo(procRoot).executablePath(pid);
  if (!exe.ok()) return false;
  return std::filesystem::path(exe.path).filename() == binary;
}

}  // namespace quorbel::platform
