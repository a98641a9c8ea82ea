#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorbel::upload {

// Why a stream refused to take bytes or hand out a digest.
class Sha256StreamError : public std::exception {
 public:
  enum class Kind { closed, broken };

  explicit Sha256StreamError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;
  bool operator==(const Sha256StreamError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// SHA-256 of bytes fed chunk by chunk, handed out at most once and only when
// the stream can vouch for it. States: open → closed by a digest; open or
// closed → broken by invalidate() or a byte count that does not match.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, std::size_t length);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void invalidate() noexcept { broken_ = true; }
  // 64 lower-case hex characters.
  std::string digest();
  std::string digest(std::int64_t expectedBytes);

 private:
  struct Hasher;
  std::unique_ptr<Hasher> hasher_;
  bool closed_ = false;
  bool broken_ = false;
  std::int64_t byteCount_ = 0;
};

// The digest of a whole file, read in chunks of 1 MiB; a file that grows or
// shrinks while it is read gives Sha256StreamError(broken) instead of a
// digest. Throws std::system_error when the file cannot be opened or read,
// and with ECANCELED when `stop` is requested before the last chunk.
std::string sha256OfFile(const std::filesystem::path& file, const std::stop_token& stop = {});

}  // namespace quorbel::upload
