#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "desktop/services/api_client.h"
#include "desktop/services/private_temp.h"
#include "desktop/services/url_text.h"
#include "platform/ids/uuid_text.h"

namespace quorbel {
namespace {

constexpr std::size_t kCopyChunk = 1024 * 1024;

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A descriptor closed on every path; `close` reports the error of the last
// write that only surfaces there.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write upload body");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// The file name as a form-data parameter: the quote and line breaks that
// would end it early are percent-escaped, as browsers do; other bytes (UTF-8
// letters included) pass unchanged.
std::string formFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  return out;
}

// Removes the body file when the call ends, however it ends.
struct RemoveOnExit {
  std::filesystem::path file;
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
};

}  // namespace

std::string ApiClient::makeBoundary() { return "quorbel-" + platform::newUuidText(); }

std::filesystem::path ApiClient::multipartBodyFile(const std::filesystem::path& recording,
                                                   const std::string& boundary,
                                                   const std::filesystem::path& folder) {
  const std::string head = "--" + boundary + "\r\n" +
                           "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                           formFileName(recording.filename().string()) + "\"\r\n" +
                           "Content-Type: audio/mp4\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";

  Descriptor source(::open(recording.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) fail(errno, "open recording");

  const auto bodyFile = folder / ("qor-upload-" + platform::newUuidText() + ".tmp");
  Descriptor body(createPrivateFile(bodyFile));
  RemoveOnExit cleanup{bodyFile};

  writeAll(body.get(), head.data(), head.size());
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    const ssize_t got = ::read(source.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read recording");
    }
    if (got == 0) break;
    writeAll(body.get(), chunk.data(), static_cast<std::size_t>(got));
  }
  writeAll(body.get(), tail.data(), tail.size());
  if (body.close() != 0) fail(errno, "close upload body");

  cleanup.file.clear();  // complete: the caller owns it now
  return bodyFile;
}

void ApiClient::uploadFile(const std::filesystem::path& file,
                           const std::string& uploadToken) const {
  const std::string boundary = makeBoundary();
  HttpRequest request;
  request.method = "POST";
  request.url = appendPath(servers_.ingest, "uploads/file");
  request.headers = upload::RequestHeaders::build(
      clientVersion_, uploadToken, "multipart/form-data; boundary=" + boundary);

  const auto folder = uploadFolder_.empty() ? privateTempFolder() : uploadFolder_;
  RemoveOnExit cleanup{multipartBodyFile(file, boundary, folder)};
  request.bodyFile = cleanup.file;
  sendChecked(*session_, request);
}

}  // namespace quorbel
