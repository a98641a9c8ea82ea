#include "platform/process/server_connections.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/process/proc_process_info.h"

namespace quorbel::platform {

namespace {

namespace fs = std::filesystem;

// The socket bound to the file, by the kernel's numbers for it. stat()
// may show a file under another device than the kernel keeps for it (a
// btrfs subvolume, overlayfs): then nothing here is proven to be it.
const UnixSocket* listenerAt(const SocketFile& file, const std::vector<UnixSocket>& sockets) {
  for (const UnixSocket& s : sockets) {
    if (s.listening && s.bound && s.fileInode == static_cast<std::uint32_t>(file.inode) &&
        s.fileDevice == kernelDeviceNumber(file.device)) {
      return &s;
    }
  }
  return nullptr;
}

// The processes serving a listener, with every socket they hold.
struct Holders {
  std::vector<std::int32_t> pids;
  std::set<std::uint64_t> sockets;
};

// The ends a listener accepted carry its file, as it does.
bool acceptedBy(const UnixSocket& end, const UnixSocket& listener) {
  return !end.listening && end.bound && end.fileInode == listener.fileInode &&
         end.fileDevice == listener.fileDevice;
}

// Of the processes holding the listener, those that serve it. A service
// manager that made the listener for a server started on demand (socket
// activation: systemd's pulseaudio.socket) holds it too, beside its sockets
// for every other service, yet accepts nothing on it; the server holds the
// ends it accepted. Our own connection's peer credentials name the manager
// there, as they are taken from whoever called listen(). So the holders of
// an accepted end are the server; where none holds one yet, nothing tells
// them apart and every holder counts.
Holders holdersOf(const UnixSocket& listener, const std::vector<UnixSocket>& sockets,
                  const ProcProcessInfo& proc) {
  std::set<std::uint64_t> accepted;
  for (const UnixSocket& s : sockets) {
    if (acceptedBy(s, listener)) accepted.insert(s.inode);
  }
  Holders all;
  Holders serving;
  for (const std::int32_t pid : proc.processes()) {
    const auto held = proc.socketInodes(pid);
    if (!held || std::find(held->begin(), held->end(), listener.inode) == held->end()) continue;
    all.pids.push_back(pid);
    all.sockets.insert(held->begin(), held->end());
    if (std::any_of(held->begin(), held->end(),
                    [&](std::uint64_t inode) { return accepted.contains(inode); })) {
      serving.pids.push_back(pid);
      serving.sockets.insert(held->begin(), held->end());
    }
  }
  return serving.pids.empty() ? all : serving;
}

// The unix connections made to the server's listeners: the peers of the
// ends it accepted (which carry a listener's name; its own connections out
// carry none of them), and those still waiting to be accepted.
void addUnixClients(const std::vector<UnixSocket>& sockets, const std::set<std::uint64_t>& held,
                    ServerConnections& out) {
  std::set<std::uint64_t> serverEnds;
  for (const UnixSocket& s : sockets) {
    if (!s.listening || !held.contains(s.inode)) continue;
    serverEnds.insert(s.inode);
    out.clientEnds.insert(s.waiting.begin(), s.waiting.end());
    if (!s.name.empty() &&
        std::find(out.unixNames.begin(), out.unixNames.end(), s.name) == out.unixNames.end()) {
      out.unixNames.push_back(s.name);
    }
  }
  for (const UnixSocket& s : sockets) {
    if (s.listening || !held.contains(s.inode) || s.name.empty()) continue;
    if (std::find(out.unixNames.begin(), out.unixNames.end(), s.name) == out.unixNames.end()) {
      continue;
    }
    serverEnds.insert(s.inode);
    if (s.peer != 0) out.clientEnds.insert(s.peer);
  }
  // Each end of a connection names the other as its peer; both are read,
  // as the dump may pass one end before the connection is whole.
  for (const UnixSocket& s : sockets) {
    if (s.peer != 0 && serverEnds.contains(s.peer)) out.clientEnds.insert(s.inode);
  }
  for (const std::uint64_t end : serverEnds) out.clientEnds.erase(end);
}

// The TCP connections made to the server's listeners: for each connection
// on a listener's port (accepted or not yet), the socket at its other end.
void addTcpClients(const std::vector<TcpSocket>& sockets, const std::set<std::uint64_t>& held,
                   ServerConnections& out) {
  std::vector<const TcpSocket*> listeners;
  for (const TcpSocket& s : sockets) {
    if (s.listening && held.contains(s.inode)) listeners.push_back(&s);
  }
  auto onListener = [&](const TcpSocket& s) {
    return std::any_of(listeners.begin(), listeners.end(), [&](const TcpSocket* l) {
      return TcpSocket::port(s.local) == TcpSocket::port(l->local) &&
             (s.local == l->local || TcpSocket::anyAddress(l->local));
    });
  };
  for (const TcpSocket& server : sockets) {
    if (server.listening || (server.inode != 0 && !held.contains(server.inode)) ||
        !onListener(server)) {
      continue;
    }
    for (const TcpSocket& client : sockets) {
      if (client.inode != 0 && client.local == server.remote && client.remote == server.local) {
        out.clientEnds.insert(client.inode);
      }
    }
  }
}

}  // namespace

std::optional<ServerConnections> serverConnections(const SocketFile& file,
                                                   const std::vector<UnixSocket>& sockets,
                                                   const fs::path& procRoot) {
  const UnixSocket* listener = listenerAt(file, sockets);
  if (listener == nullptr) return std::nullopt;
  const ProcProcessInfo proc(procRoot);
  const Holders server = holdersOf(*listener, sockets, proc);
  // Another user's server keeps its files from us: what else it listens on
  // is not known, so no process is proven unconnected to it.
  if (server.pids.empty()) return std::nullopt;
  const auto tcp = proc.tcpSockets(server.pids.front());
  if (!tcp) return std::nullopt;
  ServerConnections out;
  addUnixClients(sockets, server.sockets, out);
  addTcpClients(*tcp, server.sockets, out);
  return out;
}

std::optional<ServerConnections> serverConnections(const std::string& path,
                                                   const fs::path& procRoot) {
  struct stat file{};
  if (path.empty() || ::stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) {
    return std::nullopt;
  }
  const auto sockets = kernelUnixSockets();
  if (!sockets) return std::nullopt;
  return serverConnections(SocketFile{file.st_dev, file.st_ino}, *sockets, procRoot);
}

}  // namespace quorbel::platform
