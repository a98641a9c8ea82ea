#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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

// The process, as this machine numbers it, that a pid and executable name
// reported by a peer about itself name (a PulseAudio client's
// `application.process.id` and `application.process.binary`, which nobody
// checked): a live process of the user `uid` whose executable file has that
// name (replaced by an update or not; a name marked replaced only for one
// that was). The pid counts in the process's own pid namespace, which is
// not ours for a sandboxed program (a Flatpak sees itself as 1 or 2): a
// process of ours under that pid is taken first, else the one process in a
// namespace of its own whose innermost pid (`NSpid` in its status) it is.
// Absent when nothing or more than one process fits. Reads `procRoot` (a
// test may point it elsewhere); a process that ends mid-look does not hold.
std::optional<std::int32_t> reportedProcessOnHost(std::int32_t pid, std::string_view binary,
                                                  const std::filesystem::path& procRoot = "/proc",
                                                  uid_t uid = ::getuid());

// Whether such a report names a process at all.
bool selfReportedProcessHolds(std::int32_t pid, std::string_view binary,
                              const std::filesystem::path& procRoot = "/proc",
                              uid_t uid = ::getuid());

}  // namespace quorbel::platform
