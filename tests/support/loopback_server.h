#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quorbel::test {

// One part of a multipart/form-data body, as the server parsed it.
struct RecordedPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::string target;                               // path and query as sent
  std::map<std::string, std::string> query;         // decoded parameters
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                 // empty for a multipart form:
  std::vector<RecordedPart> parts;                  // its parts are here instead

  // The first header of that name, compared without regard to case; empty if none.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// What the server answers to one request.
struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Real time the server waits before answering: for client time-out tests.
  std::chrono::milliseconds delay{0};
  // Sends the status line and headers, then closes the connection mid-body.
  bool dropConnection = false;
};

using RequestHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

// An HTTP server on 127.0.0.1 at a free port, answering from a script and
// keeping a log of every request. Paths are matched exactly; a path ending in
// "*" matches every path with that prefix. Unscripted requests get 404.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;

  // Always answers `response`.
  void on(const std::string& method, const std::string& path, ScriptedResponse response);
  // Answers each response once in turn, then repeats the last.
  void onSequence(const std::string& method, const std::string& path,
                  std::vector<ScriptedResponse> responses);
  void on(const std::string& method, const std::string& path, RequestHandler handler);

  // Matching requests wait inside the server until `releaseHeld`.
  void hold(const std::string& method, const std::string& path);
  // Waits (on a condition, not a sleep) until `count` requests are held.
  bool waitForHeld(std::size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Lets every held request go on and stops holding new ones.
  void releaseHeld();

  // The longest request body taken: a longer one (or one of a length not told
  // in advance) is refused before it is read (413, 411). kDefaultBodyLimit
  // unless changed.
  static constexpr std::uint64_t kDefaultBodyLimit = std::uint64_t{64} << 20;
  void limitBodies(std::uint64_t bytes);
  // Requests answered with a status of 400 or more stay in the log as their
  // method and path alone, without headers, query or body: for a server that
  // runs long and answers anyone, so that what it refused costs it nothing.
  void dropRefusedContent();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& method,
                                          const std::string& path) const;
  std::size_t requestCount() const;
  // The most requests that were ever being answered at the same moment.
  std::size_t maxInFlight() const;
  void clearLog();

 private:
  struct Route {
    std::string method;
    std::string path;
    RequestHandler handler;
  };

  ScriptedResponse answer(const RecordedRequest& request);
  const Route* findRoute(const RecordedRequest& request) const;
  bool shouldHold(const RecordedRequest& request) const;

  std::atomic<std::uint64_t> bodyLimit_{kDefaultBodyLimit};
  bool dropRefusedContent_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::string>> holds_;
  std::size_t heldNow_ = 0;
  std::uint64_t releaseEpoch_ = 0;
  std::vector<RecordedRequest> log_;
  std::size_t inFlight_ = 0;
  std::size_t maxInFlight_ = 0;
};

}  // namespace quorbel::test
