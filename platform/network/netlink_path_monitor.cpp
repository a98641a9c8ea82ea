#include "platform/network/netlink_path_monitor.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

// The kernel's netlink walking macros are C: old-style casts and mixed signs.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wcast-align"

namespace quorbel::platform {

namespace {

struct Link {
  bool up = false;
  bool carrier = false;
  bool loopback = false;
};

// Sends one dump request and hands every reply message to `each`; false when
// the dump could not be read to its end.
template <class Each>
bool dump(int fd, std::uint16_t type, unsigned char family, std::uint32_t seq, Each each) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return false;
  }
  std::vector<char> buffer(32768);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(h);
    }
  }
}

void readLink(const nlmsghdr* h, std::map<int, Link>& links) {
  if (h->nlmsg_type != RTM_NEWLINK) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  Link link;
  link.up = (info->ifi_flags & IFF_UP) != 0;
  link.carrier = (info->ifi_flags & IFF_LOWER_UP) != 0;
  link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
  links[info->ifi_index] = link;
}

bool usable(const std::map<int, Link>& links, int index, unsigned flags) {
  if ((flags & RTNH_F_LINKDOWN) != 0 || (flags & RTNH_F_DEAD) != 0) return false;
  const auto it = links.find(index);
  return it != links.end() && it->second.up && it->second.carrier && !it->second.loopback;
}

// A default unicast route of the main table that leaves through a usable device.
bool defaultRouteOut(const nlmsghdr* h, const std::map<int, Link>& links) {
  if (h->nlmsg_type != RTM_NEWROUTE) return false;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
  std::uint32_t table = route->rtm_table;
  int oif = 0;
  bool viaNexthops = false;
  auto len = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(route); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof(table));
    if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof(oif));
    if (a->rta_type == RTA_MULTIPATH) {
      auto left = static_cast<int>(RTA_PAYLOAD(a));
      for (auto* hop = static_cast<rtnexthop*>(RTA_DATA(a));
           left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop);
           left -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
        if (usable(links, hop->rtnh_ifindex, hop->rtnh_flags)) viaNexthops = true;
      }
    }
  }
  if (table != RT_TABLE_MAIN) return false;
  return viaNexthops || usable(links, oif, route->rtm_flags);
}

int openRoute(unsigned groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<NetworkPath> NetlinkPathMonitor::current() {
  const int fd = openRoute(0);
  if (fd < 0) return std::nullopt;
  std::map<int, Link> links;
  bool satisfied = false;
  const bool ok =
      dump(fd, RTM_GETLINK, AF_UNSPEC, 1, [&](const nlmsghdr* h) { readLink(h, links); }) &&
      dump(fd, RTM_GETROUTE, AF_INET, 2,
           [&](const nlmsghdr* h) { satisfied = satisfied || defaultRouteOut(h, links); }) &&
      dump(fd, RTM_GETROUTE, AF_INET6, 3,
           [&](const nlmsghdr* h) { satisfied = satisfied || defaultRouteOut(h, links); });
  ::close(fd);
  if (!ok) return std::nullopt;
  return NetworkPath{satisfied};
}

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

void NetlinkPathMonitor::start(Handler handler, const std::string& queueName) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  const int events = openRoute(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this, handler = std::move(handler), events, wake = wake_] {
    run(handler, events, wake);
  });
  // Thread names are at most 15 characters.
  ::pthread_setname_np(thread_.native_handle(), queueName.substr(0, 15).c_str());
}

void NetlinkPathMonitor::cancel() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof(one)) < 0) {
      // The thread still ends: the descriptor is closed below only after the join.
    }
    thread = std::move(thread_);
  }
  thread.join();
  std::lock_guard lock(mutex_);
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

void NetlinkPathMonitor::run(Handler handler, int events, int wake) {
  std::optional<NetworkPath> last;
  auto evaluate = [&] {
    const auto now = current();
    if (!now || now == last) return;
    last = now;
    handler(*now);
  };
  evaluate();
  std::vector<char> buffer(32768);
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {events, POLLIN, 0}};
    const int ready = ::poll(fds, events >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    // Drain what arrived; every event, and a lost one, means reading again.
    bool changed = false;
    for (;;) {
      const ssize_t n = ::recv(events, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;
    }
    if (changed) evaluate();
  }
  if (events >= 0) ::close(events);
}

std::unique_ptr<PathMonitor> makeSystemPathMonitor() {
  return std::make_unique<NetlinkPathMonitor>();
}

}  // namespace quorbel::platform
