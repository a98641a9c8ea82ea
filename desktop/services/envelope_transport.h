#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "desktop/services/sentry_dsn.h"

namespace quorbel {

// Sends envelopes to the error tracker, one at a time, on its own thread
// with libcurl. The queue is bounded: while the tracker is unreachable the
// newest envelopes beyond the bound are dropped rather than piling up.
class EnvelopeTransport {
 public:
  // Told whether the tracker took the envelope (any answer but a server
  // error or "too many requests"); false on no answer.
  using Done = std::function<void(bool accepted)>;

  static constexpr std::size_t kMaxQueued = 100;

  EnvelopeTransport(SentryDsn dsn, std::string client);
  // Stops, and waits for the thread.
  ~EnvelopeTransport();

  EnvelopeTransport(const EnvelopeTransport&) = delete;
  EnvelopeTransport& operator=(const EnvelopeTransport&) = delete;

  void send(std::string envelope, Done done = {});
  // Waits until everything queued has been sent, or `timeout` passes.
  bool flush(std::chrono::milliseconds timeout);
  // Ends the transfer in flight at once, whatever stage it is in (its name
  // lookup included), drops what is queued and takes nothing more.
  void stop();

 private:
  struct Item {
    std::string body;
    Done done;
  };

  void run();
  int post(const std::string& body);

  SentryDsn dsn_;
  std::string client_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::stop_source abort_;  // cuts the transfer in flight short
  std::thread thread_;
};

}  // namespace quorbel
