#pragma once

#include <optional>
#include <string>

namespace quorbel {

// An error-tracker endpoint key: "<scheme>://<public key>[:<secret>]@<host>
// [:<port>][/<path>]/<project>". Only the public key travels, and only to the
// key's own host.
struct SentryDsn {
  std::string scheme;     // "https", or "http" to this machine's loopback only
  std::string publicKey;
  std::string host;       // with ":port" when one is given
  std::string path;       // "" or "/prefix"
  std::string projectId;

  static std::optional<SentryDsn> parse(const std::string& text);

  // Where envelopes are posted.
  std::string envelopeUrl() const;
  // The X-Sentry-Auth header value.
  std::string authHeader(const std::string& client) const;
};

}  // namespace quorbel
