#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::test {

// A command line that runs the rest of it as the first process of a pid
// namespace of its own, with that namespace's /proc, as a sandbox (a
// Flatpak's) runs its program; the namespace's processes end with it. Not
// being root, it maps us to root in a user namespace of its own, which is
// what lets it make the pid one. `ownNetwork` adds a network namespace.
std::vector<std::string> pidNamespaceWrapper(bool ownNetwork = false);

// The program the wrapper running as `wrapper` started in its namespace, by
// the pid this machine knows it under, once it runs that program and no
// longer the wrapper's own copy. Absent when none came within a few
// seconds: this machine makes no pid namespace for us, and the test skips
// with the words below.
std::optional<pid_t> programInPidNamespace(pid_t wrapper);
inline constexpr const char* kNoPidNamespace = "no pid namespace can be made here";

// How many of the user's processes of a call app's name a report of ours
// ("таких процессов у этого пользователя N") counted; -1 when it does not
// say. They are counted machine-wide: a sandboxed copy that another test
// runs meanwhile is one more, so a case asserts at least its own.
inline int sameNameProcessesReported(const std::string& line) {
  const std::string counted = "таких процессов у этого пользователя ";
  const auto at = line.find(counted);
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + counted.size());
}

}  // namespace quorbel::test
