#include "upload_core/part_address.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

#include "upload_core/loopback_host.h"

namespace quorbel::upload {

namespace {

struct ParsedAddress {
  std::string scheme;
  std::string host;
};

std::optional<ParsedAddress> parse(const std::string& url) {
  if (url.find_first_of(std::string_view("\r\n\0 \t", 5)) != std::string::npos) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  // curl guesses a scheme for "host/path"; a grant must name its own.
  if (url.compare(0, scheme->size() + 3, *scheme + "://") != 0) return std::nullopt;
  return ParsedAddress{*scheme, *host};
}

}  // namespace

bool isAllowedPartAddress(const std::string& url) {
  const auto parsed = parse(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && isLoopbackHost(parsed->host);
}

}  // namespace quorbel::upload
