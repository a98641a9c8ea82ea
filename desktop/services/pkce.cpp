#include "desktop/services/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

namespace quorbel {

std::string Pkce::base64Url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  std::string url;
  url.reserve(out.size());
  for (char c : out) {
    if (c == '=') continue;
    url.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return url;
}

Pkce::RandomSource Pkce::systemRandom() {
  return [](unsigned char* bytes, std::size_t count) {
    return RAND_bytes(bytes, static_cast<int>(count)) == 1;
  };
}

std::optional<std::string> Pkce::randomVerifier(const RandomSource& random) {
  std::array<unsigned char, verifierBytes> bytes{};
  if (!random || !random(bytes.data(), bytes.size())) return std::nullopt;
  std::string verifier =
      base64Url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return verifier;
}

std::string Pkce::challenge(const std::string& verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace quorbel
