#include "desktop/services/envelope_transport.h"

#include <curl/curl.h>

#include <mutex>

#include "upload_core/transfer_stop.h"

namespace quorbel {

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

EnvelopeTransport::EnvelopeTransport(SentryDsn dsn, std::string client)
    : dsn_(std::move(dsn)), client_(std::move(client)) {
  globalInit();
  thread_ = std::thread([this] { run(); });
}

EnvelopeTransport::~EnvelopeTransport() {
  stop();
  thread_.join();
}

void EnvelopeTransport::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  abort_.request_stop();
  wake_.notify_all();
  idle_.notify_all();
}

void EnvelopeTransport::send(std::string envelope, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back({std::move(envelope), std::move(done)});
  }
  wake_.notify_one();
}

bool EnvelopeTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return stopping_ || (queue_.empty() && !busy_); }) &&
         !busy_ && queue_.empty();
}

void EnvelopeTransport::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    const int status = post(item.body);
    const bool accepted = status > 0 && status < 500 && status != 429;
    if (item.done) item.done(accepted);
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
  idle_.notify_all();
}

int EnvelopeTransport::post(const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, ("X-Sentry-Auth: " + dsn_.authHeader(client_)).c_str());
  const std::string url = dsn_.envelopeUrl();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, client_.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The key belongs to its own host: never follow a redirect elsewhere.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  long status = 0;
  if (upload::performUntilStop(curl, abort_.get_token()) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return static_cast<int>(status);
}

}  // namespace quorbel
