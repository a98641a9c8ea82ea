// The error-report address comes from the build or the environment, and
// decides where reports with the user's error details go. Whatever the
// reader accepts must be a whole address: https, or plain http to this
// machine only; a key and project of the allowed characters; an envelope
// address on the key's own host that carries no credentials. Written back
// from its parts, an accepted address reads the same.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/services/sentry_dsn.h"
#include "upload_core/loopback_host.h"

using quorbel::SentryDsn;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool only(const std::string& text, const char* allowed) {
  for (unsigned char c : text) {
    if (std::isalnum(c) == 0 && std::string(allowed).find(static_cast<char>(c)) == std::string::npos) return false;
  }
  return true;
}

std::string bareHost(const std::string& host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto dsn = SentryDsn::parse(text);
  if (!dsn) return 0;

  check(dsn->scheme == "https" || dsn->scheme == "http");
  if (dsn->scheme == "http") check(quorbel::upload::isLoopbackHost(bareHost(dsn->host)));
  check(!dsn->publicKey.empty() && only(dsn->publicKey, "-_"));
  check(!dsn->projectId.empty() && only(dsn->projectId, "-_"));
  check(!dsn->host.empty() && only(dsn->host, "-.:[]"));
  check(dsn->path.empty() || (dsn->path.front() == '/' && only(dsn->path, "-_./")));

  const std::string url = dsn->envelopeUrl();
  check(url.rfind(dsn->scheme + "://" + dsn->host + "/", 0) == 0);
  check(url.find('@') == std::string::npos);
  const std::string header = dsn->authHeader("quorbel/1.0");
  check(header.find_first_of("\r\n") == std::string::npos);

  const auto back =
      SentryDsn::parse(dsn->scheme + "://" + dsn->publicKey + "@" + dsn->host + dsn->path + "/" + dsn->projectId);
  check(back.has_value());
  check(back->scheme == dsn->scheme && back->publicKey == dsn->publicKey && back->host == dsn->host &&
        back->path == dsn->path && back->projectId == dsn->projectId);
  return 0;
}
