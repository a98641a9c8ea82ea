#include "upload_core/ingest_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "upload_core/part_address.h"
#include "upload_core/transfer_stop.h"

namespace quorbel::upload {

namespace {

constexpr double kIngestTimeoutSec = 60.0;
constexpr long kUploadBufferBytes = 512L * 1024;

bool readInt(const nlohmann::json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  return false;
}

bool readInt(const nlohmann::json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  return it != object.end() && readInt(*it, out);
}

bool readString(const nlohmann::json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool isValidUtf8(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// A value that would split a header line must never reach the wire.
bool fitsHeader(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

std::string joinPath(const std::string& base, const std::string& path) {
  if (!base.empty() && base.back() == '/') return base + path;
  return base + "/" + path;
}

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

struct PartBody {
  int fd;
  curl_off_t size;
  curl_off_t position = 0;
};

std::size_t readPart(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<PartBody*>(user);
  const curl_off_t left = body->size - body->position;
  if (left <= 0) return 0;
  const auto want = static_cast<std::size_t>(
      std::min<curl_off_t>(left, static_cast<curl_off_t>(size * count)));
  for (;;) {
    const ssize_t got = ::pread(body->fd, buffer, want, body->position);
    if (got < 0 && errno == EINTR) continue;
    // A file that shrank under us must not pass for a complete part.
    if (got <= 0) return CURL_READFUNC_ABORT;
    body->position += got;
    return static_cast<std::size_t>(got);
  }
}

int seekPart(void* user, curl_off_t offset, int origin) {
  auto* body = static_cast<PartBody*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > body->size) return CURL_SEEKFUNC_FAIL;
  body->position = offset;
  return CURL_SEEKFUNC_OK;
}

// Options every request shares: no redirects, http(s) only, no signals in
// worker threads, and a timeout that, like a session's, counts idle time.
void commonOptions(CURL* curl, const std::string& url, double timeoutSec) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  const long seconds = std::max(1L, std::lround(timeoutSec));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
}

long responseStatus(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

std::optional<UploadGrant> UploadGrant::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  UploadGrant grant;
  if (!readString(json, "object_key", grant.objectKey) ||
      !readString(json, "upload_id", grant.uploadId) ||
      !readInt(json, "part_size", grant.partSize)) {
    return std::nullopt;
  }
  if (auto it = json.find("parts"); it != json.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      GrantPart part;
      if (!item.is_object() || !readInt(item, "part", part.part) ||
          !readInt(item, "size", part.size) || !readString(item, "url", part.url) ||
          !isAllowedPartAddress(part.url)) {
        return std::nullopt;
      }
      grant.parts.push_back(std::move(part));
    }
  }
  if (auto it = json.find("done"); it != json.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      GrantDonePart done;
      if (!item.is_object() || !readInt(item, "part", done.part) ||
          !readInt(item, "size", done.size)) {
        return std::nullopt;
      }
      grant.done.push_back(done);
    }
  }
  if (json.contains("expires_in_sec") && !readInt(json, "expires_in_sec", grant.expiresInSec)) {
    return std::nullopt;
  }
  return grant;
}

IngestResponse IngestResponse::read(std::int64_t status, std::string body) {
  IngestResponse response;
  response.status = status;
  if (status < 200 || status > 299) {
    if (isValidUtf8(body)) response.error = std::move(body);
    return response;
  }
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) response.grant = UploadGrant::fromJson(parsed);
  return response;
}

IngestClient::IngestClient(std::shared_ptr<HttpSession> session, std::string base,
                           std::string clientVersion, std::stop_token stop)
    : session_(std::move(session)),
      base_(std::move(base)),
      clientVersion_(std::move(clientVersion)),
      stop_(std::move(stop)) {}

IngestResponse IngestClient::grantUpload(std::int64_t size, const std::string& objectKey,
                                         const std::string& uploadId,
                                         const std::string& uploadToken) const {
  return post("uploads/grant", uploadToken,
              {{"size", size}, {"object_key", objectKey}, {"upload_id", uploadId}});
}

IngestResponse IngestClient::completeUpload(const std::string& objectKey,
                                            const std::string& uploadId,
                                            const std::string& sha256, std::int64_t size,
                                            const std::string& uploadToken) const {
  return post("uploads/complete", uploadToken,
              {{"object_key", objectKey},
               {"upload_id", uploadId},
               {"sha256", sha256},
               {"size", size}});
}

IngestResponse IngestClient::post(const std::string& path, const std::string& uploadToken,
                                  const nlohmann::json& body) const {
  std::string payload;
  try {
    payload = body.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // text that is not UTF-8 cannot be encoded
  }
  if (!session_ || !fitsHeader(uploadToken) || !fitsHeader(clientVersion_)) return {};
  auto lease = session_->acquire();
  if (!lease) return {};
  CURL* curl = lease.get();

  const std::string url = joinPath(base_, path);
  commonOptions(curl, url, kIngestTimeoutSec);
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + uploadToken;
  const std::string version = "X-Client-Version: " + clientVersion_;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, version.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);

  const CURLcode code = performUntilStop(curl, stop_);
  const long status = responseStatus(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (code != CURLE_OK || status <= 0) return {};
  return IngestResponse::read(status, std::move(reply));
}

std::int64_t IngestClient::putPart(const std::string& url, const std::filesystem::path& bodyFile,
                                   std::int64_t size, double timeoutSec) const {
  if (!session_ || !isAllowedPartAddress(url)) return 0;
  const int fd = ::open(bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size) return 0;

  auto lease = session_->acquire();
  if (!lease) return 0;
  CURL* curl = lease.get();
  commonOptions(curl, url, timeoutSec);
  // No header of ours goes to a storage address; "Expect:" only stops libcurl
  // from adding its own and waiting for a go-ahead.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  PartBody body{fd, static_cast<curl_off_t>(size)};
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readPart);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekPart);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);

  const CURLcode code = performUntilStop(curl, stop_);
  const long status = responseStatus(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) return 0;
  return status > 0 ? status : 0;
}

}  // namespace quorbel::upload
