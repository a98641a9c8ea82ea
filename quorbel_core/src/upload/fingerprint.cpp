#include "upload/fingerprint.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quorbel::core::upload {

namespace {

// A digest context that cannot be set up means the crypto library itself is
// broken; there is no sensible way to go on hashing.
[[noreturn]] void cryptoFailure() { std::abort(); }

}  // namespace

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) cryptoFailure();
}

Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) cryptoFailure();
  fed_ += bytes.size();
}

void Sha256Stream::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes))); }

std::string Sha256Stream::finish() && {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) cryptoFailure();
  ctx_.reset();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2u);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace quorbel::core::upload
