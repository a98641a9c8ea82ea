#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process/unix_socket_peers.h"

namespace quorbel::platform {

// The connections a local server holds, as the kernel shows them to us:
// those made to every socket it listens on, not only to the one it was
// found by (a second unix socket, a TCP port).
struct ServerConnections {
  // The clients' ends in our network namespace, by socket inode (as
  // /proc/<pid>/fd links name them), unix and TCP alike.
  std::set<std::uint64_t> clientEnds;
  // The names its unix sockets listen under, as net/unix listings show
  // them; the ends they accept carry them too, also those in another
  // network namespace (a connection's server end is made in its client's).
  std::vector<std::string> unixNames;
};

// A socket file as stat() shows it.
struct SocketFile {
  dev_t device = 0;
  ino_t inode = 0;
};

// The connections of the server listening at `path`: the process (or
// processes) holding the socket bound to that file and the ends it accepted
// (not a service manager that holds it only to start the server on demand),
// and every connection to a socket any of them listens on. Absent when nothing listens there,
// the kernel does not answer, or the server's own files cannot be read.
std::optional<ServerConnections> serverConnections(const std::string& path,
                                                   const std::filesystem::path& procRoot = "/proc");

// The same from what the kernel listed (`sockets`) and a /proc to read the
// server's files from.
std::optional<ServerConnections> serverConnections(const SocketFile& file,
                                                   const std::vector<UnixSocket>& sockets,
                                                   const std::filesystem::path& procRoot);

}  // namespace quorbel::platform
