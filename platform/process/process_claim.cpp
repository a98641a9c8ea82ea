#include "platform/process/process_claim.h"

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/proc_process_info.h"

namespace quorbel::platform {

namespace {

namespace fs = std::filesystem;

// The fields of a status file a claim is checked against.
struct StatusFacts {
  std::optional<uid_t> realUid;
  // The process's pid in each pid namespace from the one /proc belongs to
  // down to its own; one entry for a process of our namespace.
  std::vector<std::int32_t> nsPids;
};

std::string_view afterKey(std::string_view line, std::string_view key) {
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
  return line;
}

// Decimal numbers separated by tabs or spaces; empty when one is not.
template <typename T>
std::vector<T> numbers(std::string_view text) {
  std::vector<T> out;
  while (!text.empty()) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return {};
    out.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
  }
  return out;
}

StatusFacts readStatus(const fs::path& status) {
  StatusFacts facts;
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Uid:")) {
      // "Uid:\treal\teffective\tsaved\tfs"
      const auto ids = numbers<unsigned long>(afterKey(line, "Uid:"));
      if (!ids.empty()) facts.realUid = static_cast<uid_t>(ids.front());
    } else if (line.starts_with("NSpid:")) {
      facts.nsPids = numbers<std::int32_t>(afterKey(line, "NSpid:"));
    }
  }
  return facts;
}

// Whether the process `hostPid` is the user's, is `reportedPid` in its own
// namespace and runs the executable the report names.
bool fits(const fs::path& procRoot, std::int32_t hostPid, std::int32_t reportedPid,
          std::string_view binary, uid_t uid, bool nested) {
  const StatusFacts status = readStatus(procRoot / std::to_string(hostPid) / "status");
  if (!status.realUid || *status.realUid != uid) return false;
  // A kernel without NSpid has no namespaces to tell apart.
  const std::int32_t own = status.nsPids.empty() ? hostPid : status.nsPids.back();
  if (own != reportedPid || (status.nsPids.size() > 1) != nested) return false;
  const ExecutablePath exe = ProcProcessInfo(procRoot).executablePath(hostPid);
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
