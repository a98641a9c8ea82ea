#include "tests/support/loopback_server.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/body_limit.h"

namespace quorbel::test {

namespace {

bool pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) {
    return ::strcasecmp(kv.first.c_str(), name.c_str()) == 0;
  });
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    for (const auto& [key, value] : req.params) recorded.query.emplace(key, value);
    for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
    recorded.body = req.body;
    for (const auto& [name, file] : req.files) {
      recorded.parts.push_back({file.name, file.filename, file.content_type, file.content});
    }

    const ScriptedResponse response = answer(recorded);
    if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);

    res.status = response.status;
    for (const auto& [key, value] : response.headers) res.set_header(key, value);
    if (response.dropConnection) {
      // Promise a body and stop short of it: the client sees a cut connection.
      res.set_content_provider(
          std::max<std::size_t>(response.body.size(), 1) + 1024, response.contentType,
          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(response.body, response.contentType);
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    const std::string m = method;
    if (m == "GET") server_->Get(".*", handle);
    if (m == "POST") server_->Post(".*", handle);
    if (m == "PUT") server_->Put(".*", handle);
    if (m == "DELETE") server_->Delete(".*", handle);
    if (m == "PATCH") server_->Patch(".*", handle);
  }
  limitRequestBodies(*server_, [this](const httplib::Request&) { return bodyLimit_.load(); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server could not bind");
  // Clients pool their connections, and a connection kept alive holds the
  // server's teardown for the keep-alive time: one request per connection
  // (the reply says "Connection: close") lets every server stop at once.
  server_->set_keep_alive_timeout(1);
  server_->set_keep_alive_max_count(1);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so a server destroyed
  // right after construction would never stop: wait for the loop to start.
  while (!server_->is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  releaseHeld();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::on(const std::string& method, const std::string& path,
                        ScriptedResponse response) {
  on(method, path, [response](const RecordedRequest&) { return response; });
}

void LoopbackServer::onSequence(const std::string& method, const std::string& path,
                                std::vector<ScriptedResponse> responses) {
  if (responses.empty()) throw std::invalid_argument("empty response sequence");
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(method, path, [state, responses = std::move(responses)](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    const std::size_t i = std::min(state->second++, responses.size() - 1);
    return responses[i];
  });
}

void LoopbackServer::on(const std::string& method, const std::string& path,
                        RequestHandler handler) {
  std::lock_guard lock(mutex_);
  // A later script for the same route replaces the earlier one.
  routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                               [&](const Route& r) { return r.method == method && r.path == path; }),
                routes_.end());
  routes_.push_back(Route{method, path, std::move(handler)});
}

const LoopbackServer::Route* LoopbackServer::findRoute(const RecordedRequest& request) const {
  // An exact path wins over a prefix; among prefixes, the longest wins.
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (route.method != request.method || !pathMatches(route.path, request.path)) continue;
    if (route.path == request.path) return &route;
    if (best == nullptr || route.path.size() > best->path.size()) best = &route;
  }
  return best;
}

bool LoopbackServer::shouldHold(const RecordedRequest& request) const {
  return std::any_of(holds_.begin(), holds_.end(), [&](const auto& hold) {
    return hold.first == request.method && pathMatches(hold.second, request.path);
  });
}

ScriptedResponse LoopbackServer::answer(const RecordedRequest& request) {
  RequestHandler handler;
  {
    std::unique_lock lock(mutex_);
    if (!dropRefusedContent_) log_.push_back(request);
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    if (shouldHold(request)) {
      ++heldNow_;
      changed_.notify_all();
      const auto epoch = releaseEpoch_;
      changed_.wait(lock, [&] { return releaseEpoch_ != epoch; });
      --heldNow_;
    }
    if (const Route* route = findRoute(request)) handler = route->handler;
  }
  ScriptedResponse response;
  if (handler) {
    response = handler(request);
  } else {
    response.status = 404;
  }
  std::lock_guard lock(mutex_);
  --inFlight_;
  if (dropRefusedContent_) {
    // Logged once answered, so that nothing a refused request carried is
    // ever kept: not its body, nor its headers, query or target.
    if (response.status >= 400) {
      RecordedRequest bare;
      bare.method = request.method;
      bare.path = request.path;
      bare.target = request.path;
      log_.push_back(std::move(bare));
    } else {
      log_.push_back(request);
    }
  }
  return response;
}

void LoopbackServer::limitBodies(std::uint64_t bytes) { bodyLimit_ = bytes; }

void LoopbackServer::dropRefusedContent() {
  std::lock_guard lock(mutex_);
  dropRefusedContent_ = true;
}

void LoopbackServer::hold(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  holds_.emplace_back(method, path);
}

bool LoopbackServer::waitForHeld(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return heldNow_ >= count; });
}

void LoopbackServer::releaseHeld() {
  {
    std::lock_guard lock(mutex_);
    holds_.clear();
    ++releaseEpoch_;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> LoopbackServer::requestsTo(const std::string& method,
                                                        const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  std::copy_if(log_.begin(), log_.end(), std::back_inserter(out), [&](const RecordedRequest& r) {
    return r.method == method && pathMatches(path, r.path);
  });
  return out;
}

std::size_t LoopbackServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::size_t LoopbackServer::maxInFlight() const {
  std::lock_guard lock(mutex_);
  return maxInFlight_;
}

void LoopbackServer::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
  maxInFlight_ = inFlight_;
}

}  // namespace quorbel::test
