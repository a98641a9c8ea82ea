#include "upload_core/sha256_stream.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

namespace quorbel::upload {

const char* Sha256StreamError::what() const noexcept {
  return kind_ == Kind::closed ? "sha256 stream closed" : "sha256 stream broken";
}

struct Sha256Stream::Hasher {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Hasher() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : hasher_(std::make_unique<Hasher>()) {
  if (hasher_->ctx == nullptr || EVP_DigestInit_ex(hasher_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t length) {
  if (broken_) throw Sha256StreamError(Sha256StreamError::Kind::broken);
  if (closed_) throw Sha256StreamError(Sha256StreamError::Kind::closed);
  if (length == 0) return;
  EVP_DigestUpdate(hasher_->ctx, data, length);
  byteCount_ += static_cast<std::int64_t>(length);
}

std::string Sha256Stream::digest() {
  if (broken_) throw Sha256StreamError(Sha256StreamError::Kind::broken);
  if (closed_) throw Sha256StreamError(Sha256StreamError::Kind::closed);
  closed_ = true;
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(hasher_->ctx, out.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0x0F]);
  }
  return hex;
}

std::string Sha256Stream::digest(std::int64_t expectedBytes) {
  if (byteCount_ != expectedBytes) broken_ = true;
  return digest();
}

std::string sha256OfFile(const std::filesystem::path& file, const std::stop_token& stop) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    throw std::system_error(errno, std::generic_category(), "lseek");
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256Stream stream;
  std::vector<unsigned char> chunk(1 << 20);
  for (;;) {
    if (stop.stop_requested()) throw std::system_error(ECANCELED, std::generic_category(), "stopped");
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (got == 0) break;
    stream.update(chunk.data(), static_cast<std::size_t>(got));
  }
  return stream.digest(static_cast<std::int64_t>(size));
}

}  // namespace quorbel::upload
