#include "tests/support/fake_error_tracker.h"

namespace quorbel::test {

FakeErrorTracker::FakeErrorTracker() {
  // The dev server's tracker answers anyone on this machine: what it refuses
  // is neither read past the bound nor kept.
  server_.limitBodies(kMaxEnvelopeBytes);
  server_.dropRefusedContent();
  server_.on("POST", "/api/*", [this](const RecordedRequest& r) { return receive(r); });
}

std::string FakeErrorTracker::dsn() const {
  return "http://" + key_ + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + project_;
}

void FakeErrorTracker::answerWith(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

std::optional<std::vector<TrackerItem>> FakeErrorTracker::parseEnvelope(const std::string& body) {
  std::size_t at = body.find('\n');
  if (at == std::string::npos) return std::nullopt;
  auto header = nlohmann::json::parse(body.substr(0, at), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  ++at;
  std::vector<TrackerItem> items;
  while (at < body.size()) {
    const std::size_t lineEnd = body.find('\n', at);
    if (lineEnd == std::string::npos) return std::nullopt;
    auto itemHeader = nlohmann::json::parse(body.substr(at, lineEnd - at), nullptr, false);
    if (!itemHeader.is_object() || !itemHeader.contains("type")) return std::nullopt;
    at = lineEnd + 1;
    std::string payload;
    if (itemHeader.contains("length")) {
      const auto length = itemHeader["length"].get<std::size_t>();
      if (at + length > body.size()) return std::nullopt;
      payload = body.substr(at, length);
      at += length;
      if (at < body.size() && body[at] == '\n') ++at;
    } else {
      const std::size_t end = std::min(body.find('\n', at), body.size());
      payload = body.substr(at, end - at);
      at = end + 1;
    }
    auto json = nlohmann::json::parse(payload, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    items.push_back({itemHeader["type"].get<std::string>(), header, std::move(json), body});
  }
  return items;
}

ScriptedResponse FakeErrorTracker::receive(const RecordedRequest& request) {
  const std::string auth = request.header("X-Sentry-Auth");
  const bool keyOk = auth.find("sentry_key=" + key_) != std::string::npos &&
                     request.path == "/api/" + project_ + "/envelope/";
  auto parsed = keyOk ? parseEnvelope(request.body) : std::nullopt;
  std::lock_guard lock(mutex_);
  if (!keyOk) {
    ++rejected_;
    return {401, "{}"};
  }
  // Whatever our client sent with the key, malformed or not, for leak checks.
  bodies_ += request.body;
  bodies_ += '\n';
  if (!parsed) {
    ++rejected_;
    return {400, "{}"};
  }
  if (status_ >= 200 && status_ < 300) {
    for (auto& item : *parsed) items_.push_back(std::move(item));
    arrived_.notify_all();
  }
  return {status_, "{}"};
}

std::vector<TrackerItem> FakeErrorTracker::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<TrackerItem> FakeErrorTracker::itemsOfType(const std::string& type) const {
  std::vector<TrackerItem> out;
  for (auto& item : items()) {
    if (item.type == type) out.push_back(item);
  }
  return out;
}

std::size_t FakeErrorTracker::rejectedCount() const {
  std::lock_guard lock(mutex_);
  return rejected_;
}

std::string FakeErrorTracker::allBodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

bool FakeErrorTracker::waitForItems(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return items_.size() >= count; });
}

}  // namespace quorbel::test
