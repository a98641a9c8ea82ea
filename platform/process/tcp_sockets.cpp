#include "platform/process/tcp_sockets.h"

#include <charconv>

#include "platform/process/proc_listing.h"

namespace quorbel::platform {

namespace {

// The kernel writes an IPv6 address as four 32-bit words; ::ffff:a.b.c.d
// has the IPv4 address, in the same hex as net/tcp's, as its last word.
constexpr std::string_view kMappedIpv4 = "0000000000000000FFFF0000";

std::string plainAddress(std::string_view address) {
  if (address.size() == kMappedIpv4.size() + 8 + 5 && address.starts_with(kMappedIpv4)) {
    address.remove_prefix(kMappedIpv4.size());
  }
  return std::string(address);
}

// The state of a listening socket (TCP_LISTEN) in the listing's hex.
constexpr std::string_view kListen = "0A";

}  // namespace

std::string_view TcpSocket::port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : address.substr(colon + 1);
}

bool TcpSocket::anyAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return address.substr(0, colon).find_first_not_of('0') == std::string_view::npos;
}

std::vector<TcpSocket> parseTcpListing(std::string_view text) {
  std::vector<TcpSocket> out;
  for (std::string_view line : listingRows(text)) {
    // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode …"
    std::string_view fields[10];
    for (auto& field : fields) field = nextField(line);
    if (fields[9].empty() || fields[1].find(':') == std::string_view::npos ||
        fields[2].find(':') == std::string_view::npos) {
      continue;
    }
    TcpSocket socket;
    socket.local = plainAddress(fields[1]);
    socket.remote = plainAddress(fields[2]);
    socket.listening = fields[3] == kListen;
    const auto [at, error] =
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), socket.inode);
    if (error != std::errc() || at != fields[9].data() + fields[9].size()) continue;
    out.push_back(std::move(socket));
  }
  return out;
}

}  // namespace quorbel::platform
