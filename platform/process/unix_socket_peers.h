#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::platform {

// One unix socket of our network namespace as the kernel's diagnostics
// (over netlink) show it.
struct UnixSocket {
  std::uint64_t inode = 0;  // as /proc/<pid>/fd links name it
  std::uint64_t peer = 0;   // the other end of its connection, if any
  bool listening = false;
  // The file it is bound to, if any, by the kernel's own numbers (the
  // device in the kernel's inner form, see kernelDeviceNumber).
  bool bound = false;
  std::uint32_t fileInode = 0;
  std::uint32_t fileDevice = 0;
  // The name it is bound under, as net/unix listings show it (abstract ones
  // start with '@'); the ends a listener accepted carry its name.
  std::string name;
  // A listener's connections not accepted yet, by their clients' ends.
  std::vector<std::uint64_t> waiting;
};

// Every unix socket of our network namespace; absent when the kernel does
// not answer.
std::optional<std::vector<UnixSocket>> kernelUnixSockets();

// A device number as the kernel keeps it inside and reports it in its
// diagnostics: 12 bits of major above 20 of minor.
std::uint32_t kernelDeviceNumber(dev_t device);

}  // namespace quorbel::platform
