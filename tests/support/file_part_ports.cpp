#include "tests/support/file_part_ports.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "upload_core/sha256_stream.h"

namespace quorbel::test {

namespace fs = std::filesystem;

bool cutSlice(const fs::path& source, std::int64_t offset, std::int64_t size,
              const fs::path& slice) {
  if (offset < 0 || size < 0) return false;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(slice.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  loff_t from = offset;
  std::int64_t left = size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in, &from, out, nullptr, static_cast<std::size_t>(left), 0);
    if (n <= 0) break;
    left -= n;
  }
  ::close(in);
  const bool ok = ::close(out) == 0 && left == 0;
  if (!ok) fs::remove(slice);
  return ok;
}

upload::PartSenderPorts filePartPorts(const upload::IngestClient& client, const fs::path& file,
                                      const fs::path& sliceDir,
                                      const upload::UploadJournalStore& journal,
                                      upload::UploadTimer& timer,
                                      std::function<void(const std::string&)> onDefect) {
  static std::atomic<int> counter{0};
  upload::PartSenderPorts ports;
  ports.putPart = [client, file, sliceDir](const upload::GrantPart& part, std::int64_t offset) {
    const fs::path slice =
        sliceDir / ("slice-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    if (!cutSlice(file, offset, part.size, slice)) return std::int64_t{0};
    const auto status =
        client.putPart(part.url, slice, part.size, upload::IngestClient::partTimeoutSec);
    std::error_code ignored;
    fs::remove(slice, ignored);
    return status;
  };
  ports.sleep = [&timer](std::int64_t seconds) { timer.sleepSec(seconds, {}); };
  ports.onPartSent = [journal](std::int64_t part, std::int64_t) { return journal.notePart(part); };
  ports.onDefect = onDefect ? std::move(onDefect) : [](const std::string&) {};
  return ports;
}

upload::DirectUploadPorts directPorts(const upload::IngestClient& client, const fs::path& file,
                                      const fs::path& sliceDir,
                                      const upload::UploadJournalStore& journal,
                                      upload::UploadTimer& timer, const std::string& token) {
  upload::DirectUploadPorts ports;
  ports.grant = [client, token](std::int64_t size, const std::string& key, const std::string& id) {
    return client.grantUpload(size, key, id, token);
  };
  ports.complete = [client, token](const std::string& key, const std::string& id,
                                   const std::string& sha, std::int64_t size) {
    return client.completeUpload(key, id, sha, size, token);
  };
  ports.parts = filePartPorts(client, file, sliceDir, journal, timer);
  ports.sha256 = [file](std::stop_token stop) { return upload::sha256OfFile(file, stop); };
  ports.fileSize = [file]() -> std::optional<std::int64_t> {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(size);
  };
  ports.sleep = [&timer](std::int64_t seconds) { timer.sleepSec(seconds, {}); };
  ports.now = [&timer] { return timer.nowSec(); };
  ports.onDefect = [](const std::string&) {};
  return ports;
}

}  // namespace quorbel::test
