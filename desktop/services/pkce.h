#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel {

// Proof key for a provider sign-in (RFC 7636, method S256).
struct Pkce {
  // Fills the buffer with secure random bytes; false when the source failed.
  using RandomSource = std::function<bool(unsigned char* bytes, std::size_t count)>;

  static constexpr std::size_t verifierBytes = 48;

  // 64 characters of the URL-safe alphabet, or absent when the secure random
  // source fails: a sign-in never goes out with a guessable verifier.
  static std::optional<std::string> randomVerifier(const RandomSource& random = systemRandom());
  // Base64url of the SHA-256 of the verifier: 43 characters.
  static std::string challenge(const std::string& verifier);

  // Base64 with "+" → "-", "/" → "_" and no "=".
  static std::string base64Url(std::string_view bytes);
  static RandomSource systemRandom();
};

}  // namespace quorbel
