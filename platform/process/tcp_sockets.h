#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::platform {

// One TCP socket of a network namespace as its net/tcp or net/tcp6 listing
// shows it. Addresses are "ADDRESS:PORT" in the listing's hex; an IPv4
// address mapped into IPv6 is written as the IPv4 one, so that the two ends
// of a connection between an IPv4 client and a listener on both families
// read alike.
struct TcpSocket {
  std::string local;
  std::string remote;
  bool listening = false;
  std::uint64_t inode = 0;  // 0 for a connection no process has accepted yet

  // The port of an address as written here.
  static std::string_view port(std::string_view address);
  // Whether the address part is "any" (a listener on every address).
  static bool anyAddress(std::string_view address);
};

// The sockets in such a listing's text (a heading line, then one socket a
// line); lines that do not read as one are passed.
std::vector<TcpSocket> parseTcpListing(std::string_view text);

}  // namespace quorbel::platform
