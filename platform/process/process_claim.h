#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/server_connections.h"

namespace quorbel::platform {

// An executable's name as a process reports it about itself: the base name
// of its /proc/self/exe link, which the kernel marks " (deleted)" once the
// file it was started from was replaced (a package update while it runs).
// The program's name is what comes before the mark.
inline std::string_view plainExecutableName(std::string_view reported) {
  constexpr std::string_view mark = " (deleted)";
  if (reported.size() > mark.size() && reported.ends_with(mark)) reported.remove_suffix(mark.size());
  return reported;
}

// How a process that fits a claim stands towards the server the claiming
// connection was made to, as far as the kernel shows it.
enum class ServerLink {
  connected,     // holds a connection to the server's socket
  notConnected,  // provably holds none
  unknown,       // cannot be told (its files unreadable, the server not found)
};

enum class ClaimVerdict {
  taken,             // one process proven
  noSuchProcess,     // none fits
  noneConnected,     // several fit, and none holds a connection to the server
  severalConnected,  // several fit, and more than one holds one
  unprovable,        // several fit, and what the kernel shows does not single one out
};

// What a look for the process behind a claim found.
struct ClaimFinding {
  ClaimVerdict verdict = ClaimVerdict::noSuchProcess;
  std::optional<std::int32_t> process;  // with `taken`
  int candidates = 0;                   // processes that fit the pid and name
  int connected = 0;                    // of them, those holding a connection

  bool operator==(const ClaimFinding&) const = default;
};

struct ClaimCandidate {
  std::int32_t pid = -1;
  ServerLink link = ServerLink::unknown;
};

// Which of the processes that fit a claim made it. One alone is taken as
// it is; of several, only the one holding a connection to the server can
// have spoken, and it is taken when every other one provably holds none.
ClaimFinding chooseClaimed(const std::vector<ClaimCandidate>& candidates);

// The process, as this machine numbers it, that a pid and executable name
// reported by a peer about itself name (a PulseAudio client's
// `application.process.id` and `application.process.binary`, which nobody
// checked): a live process of the user `uid` whose executable file has that
// name (replaced by an update or not; a name marked replaced only for one
// that was). The pid counts in the process's own pid namespace, which is
// not ours for a sandboxed program (a Flatpak sees itself as 1 or 2): a
// process of ours under that pid is taken first, else a process in a
// namespace of its own whose innermost pid (`NSpid` in its status) it is.
// Two sandboxes may each hold one under that pid and name (two windows of
// one application, a browser's helpers): then the one connected to the
// server listening at `serverSocket` (the one the peer spoke to), over any
// socket that server listens on, is it, as `chooseClaimed` decides. Reads `procRoot` (a test may point it
// elsewhere); a process that ends mid-look does not hold.
ClaimFinding findReportedProcess(std::int32_t pid, std::string_view binary,
                                 const std::string& serverSocket,
                                 const std::filesystem::path& procRoot = "/proc",
                                 uid_t uid = ::getuid());

// The same with the server's connections looked up by `serverConnectionsNow`
// (asked only when several processes fit).
using ServerConnectionsLookup = std::function<std::optional<ServerConnections>()>;
ClaimFinding findReportedProcess(std::int32_t pid, std::string_view binary,
                                 const ServerConnectionsLookup& serverConnectionsNow,
                                 const std::filesystem::path& procRoot, uid_t uid);

// The same with no server to ask: several processes that fit are never
// told apart. Absent when nothing or more than one process fits.
std::optional<std::int32_t> reportedProcessOnHost(std::int32_t pid, std::string_view binary,
                                                  const std::filesystem::path& procRoot = "/proc",
                                                  uid_t uid = ::getuid());

// Whether such a report names a process at all.
bool selfReportedProcessHolds(std::int32_t pid, std::string_view binary,
                              const std::filesystem::path& procRoot = "/proc",
                              uid_t uid = ::getuid());

}  // namespace quorbel::platform
