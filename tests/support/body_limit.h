#pragma once

#include <cstdint>
#include <functional>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace quorbel::test {

// The longest body one request may carry, chosen from its method and path.
using BodyLimit = std::function<std::uint64_t(const httplib::Request&)>;

// Judges every request body from the headers alone, before a byte of it is
// read: one longer than its limit is answered 413, one whose length is not
// told in advance (chunked, or a body until the connection closes) 411, a
// length that does not parse 400, and the connection is closed. No such
// body is read, let alone kept.
void limitRequestBodies(httplib::Server& server, BodyLimit limit);

}  // namespace quorbel::test
