#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace quorbel::platform {

// The connections a server listening on a unix socket file holds, as the
// kernel shows them to us (its unix socket diagnostics over netlink).
struct UnixServerClients {
  // The clients' ends, by socket inode (as /proc/<pid>/fd links name
  // them): every socket in our network namespace connected to one of the
  // server's.
  std::set<std::uint64_t> clientEnds;
  // The name the server bound its socket under, as net/unix listings show
  // it; the ends it accepted carry it too, also those in another network
  // namespace (a connection's server end is made in its client's).
  std::string boundName;
};

// The connections to the server listening at `path` (told apart by the
// socket file itself, whatever name the server bound it under); absent when
// nothing listens there or the kernel does not answer.
std::optional<UnixServerClients> unixServerClients(const std::string& path);

}  // namespace quorbel::platform
