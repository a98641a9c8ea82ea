#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace quorbel::test {

// The longest body one request may carry, chosen from its method and path.
using BodyLimit = std::function<std::uint64_t(const httplib::Request&)>;

// The most header lines one request may carry. cpp-httplib bounds each
// line's length but not their number, so a request could otherwise hold any
// amount of memory in its headers while it is answered.
inline constexpr std::size_t kMaxRequestHeaders = 100;

// Judges every request from its headers alone, before it is routed and
// before a byte of its body is read: one with more than kMaxRequestHeaders
// headers is answered 431, a body longer than its limit 413, one whose length
// is not told in advance (chunked, or a body until the connection closes)
// 411, a length that does not parse 400, and the connection is closed. No
// such body is read, let alone kept.
void limitRequestBodies(httplib::Server& server, BodyLimit limit);

}  // namespace quorbel::test
