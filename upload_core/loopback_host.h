#pragma once

#include <string_view>

namespace quorbel::upload {

// Whether a URL's host is this machine's loopback, where plain http leaves
// nothing on the wire: an IPv4 address in 127.0.0.0/8, the IPv6 address ::1
// (bare or in brackets), or exactly "localhost" in any case. A name that
// merely begins like one ("127.0.0.1.example", "localhost.example") is not.
bool isLoopbackHost(std::string_view host);

}  // namespace quorbel::upload
