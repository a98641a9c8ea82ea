#include "platform/process/process_claim.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process/proc_process_info.h"
#include "platform/process/server_connections.h"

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

// How a candidate stands towards the server. The kernel's diagnostics show
// every connection of our network namespace; a process in another one (a
// sandbox without network) made its connections there, and the server's
// end of each is made there too, under a name the server listens on: where
// no socket of its namespace bears one, nobody there is connected.
ServerLink linkOf(const ProcProcessInfo& proc, std::int32_t host,
                  const std::optional<ServerConnections>& server,
                  const std::optional<std::uint64_t>& ourNetwork) {
  const auto sockets = proc.socketInodes(host);
  // One that has ended since it was found holds nothing; the connection
  // that spoke is live.
  if (!sockets) return proc.ended(host) ? ServerLink::notConnected : ServerLink::unknown;
  if (sockets->empty()) return ServerLink::notConnected;
  if (!server) return ServerLink::unknown;
  for (const std::uint64_t inode : *sockets) {
    if (server->clientEnds.contains(inode)) return ServerLink::connected;
  }
  const auto network = proc.netNamespace(host);
  if (network && ourNetwork && *network == *ourNetwork) return ServerLink::notConnected;
  if (server->unixNames.empty()) return ServerLink::unknown;
  const auto names = proc.unixSocketNames(host);
  if (!names) return ServerLink::unknown;
  for (const std::string& name : server->unixNames) {
    if (std::find(names->begin(), names->end(), name) != names->end()) return ServerLink::unknown;
  }
  return ServerLink::notConnected;
}

}  // namespace

ClaimFinding chooseClaimed(const std::vector<ClaimCandidate>& candidates) {
  ClaimFinding out;
  out.candidates = static_cast<int>(candidates.size());
  const ClaimCandidate* connected = nullptr;
  bool unknown = false;
  for (const ClaimCandidate& c : candidates) {
    if (c.link == ServerLink::connected) {
      ++out.connected;
      connected = &c;
    }
    unknown = unknown || c.link == ServerLink::unknown;
  }
  if (candidates.empty()) {
    out.verdict = ClaimVerdict::noSuchProcess;
  } else if (candidates.size() == 1) {
    // Nothing else fits: the kernel's word is not needed (nor is a
    // connection over another socket of the server's, or over the network,
    // held against it).
    out.verdict = ClaimVerdict::taken;
    out.process = candidates.front().pid;
  } else if (out.connected > 1) {
    out.verdict = ClaimVerdict::severalConnected;
  } else if (unknown) {
    out.verdict = ClaimVerdict::unprovable;
  } else if (out.connected == 0) {
    out.verdict = ClaimVerdict::noneConnected;
  } else {
    out.verdict = ClaimVerdict::taken;
    out.process = connected->pid;
  }
  return out;
}

ClaimFinding findReportedProcess(std::int32_t pid, std::string_view binary,
                                 const std::string& serverSocket, const fs::path& procRoot,
                                 uid_t uid) {
  return findReportedProcess(
      pid, binary, [&] { return serverConnections(serverSocket, procRoot); }, procRoot, uid);
}

ClaimFinding findReportedProcess(std::int32_t pid, std::string_view binary,
                                 const ServerConnectionsLookup& serverConnectionsNow,
                                 const fs::path& procRoot, uid_t uid) {
  if (pid <= 0 || plainExecutableName(binary).empty()) return {};
  if (fits(procRoot, pid, pid, binary, uid, false)) return chooseClaimed({{pid}});
  std::vector<ClaimCandidate> candidates;
  const ProcProcessInfo proc(procRoot);
  for (const std::int32_t host : proc.processes()) {
    if (fits(procRoot, host, pid, binary, uid, true)) candidates.push_back({host});
  }
  if (candidates.size() > 1) {
    const auto server = serverConnectionsNow();
    const auto ourNetwork = proc.netNamespace(static_cast<std::int32_t>(::getpid()));
    for (ClaimCandidate& c : candidates) c.link = linkOf(proc, c.pid, server, ourNetwork);
  }
  return chooseClaimed(candidates);
}

std::optional<std::int32_t> reportedProcessOnHost(std::int32_t pid, std::string_view binary,
                                                  const fs::path& procRoot, uid_t uid) {
  return findReportedProcess(pid, binary, std::string(), procRoot, uid).process;
}

bool selfReportedProcessHolds(std::int32_t pid, std::string_view binary, const fs::path& procRoot,
                              uid_t uid) {
  return reportedProcessOnHost(pid, binary, procRoot, uid).has_value();
}

}  // namespace quorbel::platform
