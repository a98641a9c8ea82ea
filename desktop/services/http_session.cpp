#include "desktop/services/http_session.h"

#include <curl/curl.h>
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "upload_core/transfer_stop.h"

namespace quorbel {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct Reading {
  std::FILE* file = nullptr;
  const std::string* text = nullptr;
  std::size_t offset = 0;
  bool failed = false;
};

size_t readBody(char* buffer, size_t size, size_t count, void* context) {
  auto& reading = *static_cast<Reading*>(context);
  const size_t room = size * count;
  if (reading.text != nullptr) {
    const size_t left = reading.text->size() - reading.offset;
    const size_t n = left < room ? left : room;
    reading.text->copy(buffer, n, reading.offset);
    reading.offset += n;
    return n;
  }
  const size_t n = std::fread(buffer, 1, room, reading.file);
  if (n < room && std::ferror(reading.file)) {
    reading.failed = true;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

size_t writeBody(char* data, size_t size, size_t count, void* context) {
  static_cast<std::string*>(context)->append(data, size * count);
  return size * count;
}

size_t writeHeader(char* data, size_t size, size_t count, void* context) {
  auto& response = *static_cast<HttpResponse*>(context);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    response.headers.clear();  // a new status line (after 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

long seconds(double value) { return static_cast<long>(std::ceil(value)); }

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

HttpSession::HttpSession(Settings settings)
    : settings_(std::move(settings)),
      pool_(std::make_shared<upload::HttpSession>(
          upload::HttpSession::Settings{settings_.userAgent, settings_.resourceTimeout})) {
  initCurlOnce();
}

HttpResponse HttpSession::send(const HttpRequest& request) const {
  // The pool's handle comes with the user agent and the whole-transfer limit.
  const auto lease = pool_->acquire();
  if (!lease) throw TransportError(CURLE_FAILED_INIT, "curl_easy_init failed");
  CURL* h = lease.get();

  HttpResponse response;
  Reading reading;
  std::unique_ptr<std::FILE, FileClose> bodyFile;
  curl_off_t bodySize = -1;
  if (request.bodyFile) {
    bodyFile.reset(std::fopen(request.bodyFile->c_str(), "rb"));
    std::error_code error;
    const auto size = std::filesystem::file_size(*request.bodyFile, error);
    if (!bodyFile || error) throw TransportError(CURLE_READ_ERROR, "body file cannot be read");
    reading.file = bodyFile.get();
    bodySize = static_cast<curl_off_t>(size);
  } else if (request.body) {
    reading.text = &*request.body;
    bodySize = static_cast<curl_off_t>(request.body->size());
  } else if (request.method == "POST") {
    static const std::string kNone;
    reading.text = &kNone;
    bodySize = 0;
  }

  std::unique_ptr<curl_slist, ListFree> headers;
  const auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw TransportError(CURLE_OUT_OF_MEMORY, "out of memory");
    headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  if (bodySize >= 0) {
    // libcurl would add a form content type and an Expect handshake of its own.
    if (request.headers.find("Content-Type") == request.headers.end()) addHeader("Content-Type:");
    addHeader("Expect:");
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds(request.timeout));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds(request.timeout));
  if (bodySize >= 0) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &reading);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);

  const CURLcode code = upload::performUntilStop(h, request.stop);
  if (reading.failed) throw TransportError(CURLE_READ_ERROR, "body file read failed");
  if (code != CURLE_OK) throw TransportError(code, curl_easy_strerror(code));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : request.url;
  response.status = static_cast<int>(status);
  response.isHttp = status > 0;
  return response;
}

}  // namespace quorbel
