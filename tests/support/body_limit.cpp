#include "tests/support/body_limit.h"

#include <charconv>
#include <string>

#include <httplib.h>

namespace quorbel::test {

namespace {

// The methods cpp-httplib reads a body for, told or not.
bool readsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

httplib::Server::HandlerResponse refuse(httplib::Response& res, int status) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content("", "text/plain");
  return httplib::Server::HandlerResponse::Handled;
}

// The header lines the client sent: cpp-httplib adds the peer's and its own
// address and port among them, once each.
std::size_t clientHeaders(const httplib::Request& req) {
  std::size_t added = 0;
  for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (req.headers.count(own) > 0) ++added;
  }
  return req.headers.size() - added;
}

}  // namespace

void limitRequestBodies(httplib::Server& server, BodyLimit limit) {
  server.set_pre_routing_handler([limit = std::move(limit)](const httplib::Request& req,
                                                            httplib::Response& res) {
    if (clientHeaders(req) > kMaxRequestHeaders) return refuse(res, 431);
    if (req.has_header("Transfer-Encoding")) return refuse(res, 411);
    if (!req.has_header("Content-Length")) {
      return readsBody(req.method) ? refuse(res, 411) : httplib::Server::HandlerResponse::Unhandled;
    }
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) return refuse(res, 400);
    if (length > limit(req)) return refuse(res, 413);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

}  // namespace quorbel::test
