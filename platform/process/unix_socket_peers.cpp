#include "platform/process/unix_socket_peers.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>  // rtattr
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>  // TCP_LISTEN, the state diagnostics give a listener
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorbel::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Netlink's items are aligned to 4 bytes.
constexpr std::size_t aligned(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

// Reads one socket's message: its fixed part, then its attributes, each a
// length and type (rtattr) before its data. Copied out, as a message's
// bytes need not be aligned for the structures.
bool readSocket(const char* message, std::size_t size, UnixSocket& out) {
  unix_diag_msg fixed{};
  if (size < sizeof(fixed)) return false;
  std::memcpy(&fixed, message, sizeof(fixed));
  out.inode = fixed.udiag_ino;
  out.listening = fixed.udiag_state == TCP_LISTEN;
  for (std::size_t at = aligned(sizeof(fixed)); at + sizeof(rtattr) <= size;) {
    rtattr head{};
    std::memcpy(&head, message + at, sizeof(head));
    if (head.rta_len < sizeof(head) || at + head.rta_len > size) break;
    const char* data = message + at + aligned(sizeof(head));
    const std::size_t length = head.rta_len - aligned(sizeof(head));
    at += aligned(head.rta_len);
    switch (head.rta_type) {
      case UNIX_DIAG_PEER:
        if (length >= sizeof(std::uint32_t)) {
          std::uint32_t peer = 0;
          std::memcpy(&peer, data, sizeof(peer));
          out.peer = peer;
        }
        break;
      case UNIX_DIAG_VFS:
        if (length >= sizeof(unix_diag_vfs)) {
          unix_diag_vfs vfs{};
          std::memcpy(&vfs, data, sizeof(vfs));
          out.bound = true;
          out.fileInode = vfs.udiag_vfs_ino;
          out.fileDevice = vfs.udiag_vfs_dev;
        }
        break;
      case UNIX_DIAG_NAME:
        // A file's name as bound, maybe with its terminating zero; an
        // abstract one starts with a zero byte, which net/unix listings
        // show as '@'.
        out.name.assign(data, length);
        if (!out.name.empty() && out.name.front() == '\0') {
          out.name.front() = '@';
        } else {
          while (!out.name.empty() && out.name.back() == '\0') out.name.pop_back();
        }
        break;
      case UNIX_DIAG_ICONS:
        for (std::size_t i = 0; i + sizeof(std::uint32_t) <= length; i += sizeof(std::uint32_t)) {
          std::uint32_t end = 0;
          std::memcpy(&end, data + i, sizeof(end));
          if (end != 0) out.waiting.push_back(end);
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<UnixSocket>> kernelUnixSockets() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_PEER | UDIAG_SHOW_ICONS;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof(ask), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(ask))) {
    return std::nullopt;
  }
  std::vector<UnixSocket> sockets;
  // The size the kernel's netlink documentation advises for a dump's reads.
  char buffer[32768];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return std::nullopt;
    // Messages one after another, each a header (nlmsghdr) and its body.
    const auto total = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
      nlmsghdr header{};
      std::memcpy(&header, buffer + at, sizeof(header));
      if (header.nlmsg_len < sizeof(header) || at + header.nlmsg_len > total) break;
      if (header.nlmsg_type == NLMSG_DONE) return sockets;
      if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        UnixSocket socket;
        if (readSocket(buffer + at + aligned(sizeof(header)),
                       header.nlmsg_len - aligned(sizeof(header)), socket)) {
          sockets.push_back(std::move(socket));
        }
      }
      at += aligned(header.nlmsg_len);
    }
  }
}

std::uint32_t kernelDeviceNumber(dev_t device) {
  return static_cast<std::uint32_t>((::major(device) << 20) | (::minor(device) & 0xfffff));
}

}  // namespace quorbel::platform
