#pragma once

// Streaming SHA-256 with a lower-case hexadecimal digest. Bytes may be fed in
// pieces of any size; the digest equals that of the concatenation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quorbel::core::upload {

class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);

  // All bytes fed so far.
  uint64_t bytesFed() const { return fed_; }

  // Ends the stream: 64 lower-case hexadecimal characters.
  std::string finish() &&;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  uint64_t fed_ = 0;
};

}  // namespace quorbel::core::upload
