#include "desktop/services/sentry_dsn.h"

#include <algorithm>
#include <cctype>

#include "upload_core/loopback_host.h"

namespace quorbel {

namespace {

bool allOf(const std::string& text, int (*test)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
    return test(c) != 0;
  });
}

int isKeyChar(int c) { return std::isalnum(c) || c == '-' || c == '_'; }
int isHostChar(int c) { return std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']'; }
int isPathChar(int c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/'; }

// "[::1]:9000" → "[::1]", "127.0.0.1:9000" → "127.0.0.1".
std::string withoutPort(const std::string& host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

std::optional<SentryDsn> SentryDsn::parse(const std::string& text) {
  SentryDsn dsn;
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  dsn.scheme = text.substr(0, schemeEnd);
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;

  std::string rest = text.substr(schemeEnd + 3);
  const auto at = rest.find('@');
  if (at == std::string::npos) return std::nullopt;
  std::string credentials = rest.substr(0, at);
  rest = rest.substr(at + 1);
  dsn.publicKey = credentials.substr(0, credentials.find(':'));
  if (!allOf(dsn.publicKey, isKeyChar)) return std::nullopt;

  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  dsn.host = rest.substr(0, slash);
  if (!allOf(dsn.host, isHostChar)) return std::nullopt;

  std::string path = rest.substr(slash);  // "/.../<project>"
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto last = path.rfind('/');
  dsn.projectId = path.substr(last + 1);
  dsn.path = path.substr(0, last);
  if (!allOf(dsn.projectId, isKeyChar)) return std::nullopt;
  if (!dsn.path.empty() && !allOf(dsn.path, isPathChar)) return std::nullopt;
  // Reports carry the key and what went wrong on the user's machine: plain
  // http only where nothing leaves it, the same rule as the servers'.
  if (dsn.scheme == "http" && !upload::isLoopbackHost(withoutPort(dsn.host))) return std::nullopt;
  return dsn;
}

std::string SentryDsn::envelopeUrl() const {
  return scheme + "://" + host + path + "/api/" + projectId + "/envelope/";
}

std::string SentryDsn::authHeader(const std::string& client) const {
  return "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=" + publicKey;
}

}  // namespace quorbel
