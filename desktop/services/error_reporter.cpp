#include "desktop/services/error_reporter.h"


#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop/services/crash_recorder.h"
#include "desktop/services/envelope_transport.h"
#include "platform/ids/uuid_text.h"
#include "platform/runloop/clock.h"

namespace quorbel {

namespace {

constexpr auto kCloseFlush = std::chrono::milliseconds(2000);

std::string hex16() { return newEventId().substr(0, 16); }

std::string dumpSafe(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string newEventId() {
  const auto id = platform::newUuidBytes();
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : id) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

void TelemetryTransaction::setData(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
}

void TelemetryTransaction::finish(const std::string& status) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  if (auto reporter = reporter_.lock()) reporter->sendTransaction(*this, status);
}

std::shared_ptr<ErrorReporter> ErrorReporter::start(ReporterOptions options) {
  auto dsn = SentryDsn::parse(options.dsn);
  if (!dsn) return nullptr;
  std::shared_ptr<ErrorReporter> reporter(new ErrorReporter(std::move(options), *dsn));
  reporter->sendPendingCrashes();
  if (!reporter->options_.crashFolder.empty() &&
      CrashRecorder::install(reporter->options_.crashFolder)) {
    std::lock_guard lock(reporter->mutex_);
    reporter->crashRecording_ = true;
  }
  reporter->refreshCrashTemplate();
  return reporter;
}

ErrorReporter::ErrorReporter(ReporterOptions options, SentryDsn dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      transport_(std::make_unique<EnvelopeTransport>(dsn_, kClient)) {
  if (!options_.clock) options_.clock = &platform::SystemClock::shared();
}

ErrorReporter::~ErrorReporter() { close(); }

double ErrorReporter::timestamp() const {
  using namespace std::chrono;
  return duration<double>(options_.clock->now().time_since_epoch()).count();
}

nlohmann::json ErrorReporter::baseEvent(const std::string& level) {
  nlohmann::json event = {
      {"event_id", newEventId()},
      {"timestamp", timestamp()},
      {"platform", "native"},
      {"release", options_.release},
      {"dist", options_.dist},
      {"environment", options_.environment},
      {"sdk", {{"name", "quorbel.reporter"}, {"version", "1.0"}}},
  };
  if (!level.empty()) event["level"] = level;
  return event;
}

void ErrorReporter::setTag(const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    tags_[key] = value;
  }
  refreshCrashTemplate();
}

void ErrorReporter::setUser(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    userId_ = id;
  }
  refreshCrashTemplate();
}

void ErrorReporter::captureMessage(const std::string& level, const std::string& message,
                                   const CaptureScope& scope) {
  auto event = baseEvent(level);
  event["message"] = {{"formatted", message}};
  capture(std::move(event), scope);
}

void ErrorReporter::captureException(const std::string& type, const std::string& value,
                                     const CaptureScope& scope) {
  auto event = baseEvent("error");
  event["exception"] = {
      {"values", nlohmann::json::array({{{"type", type},
                                         {"value", value},
                                         {"mechanism", {{"type", "generic"}, {"handled", true}}}}})}};
  capture(std::move(event), scope);
}

void ErrorReporter::capture(nlohmann::json event, const CaptureScope& scope) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    nlohmann::json tags = nlohmann::json::object();
    for (const auto& [k, v] : tags_) tags[k] = v;
    for (const auto& [k, v] : scope.tags) tags[k] = v;
    event["tags"] = std::move(tags);
    if (userId_) event["user"] = {{"id", *userId_}};
    event["breadcrumbs"] = {{"values", nlohmann::json(breadcrumbs_)}};
    if (auto bound = bound_.lock()) {
      event["contexts"]["trace"] = {{"trace_id", bound->traceId_},
                                    {"span_id", bound->spanId_},
                                    {"op", bound->op_}};
    }
  }
  event["extra"] = scope.extra.is_object() ? scope.extra : nlohmann::json::object();
  if (scope.contexts.is_object()) {
    for (const auto& [name, section] : scope.contexts.items()) event["contexts"][name] = section;
  }
  std::optional<nlohmann::json> finished = std::move(event);
  if (options_.beforeSend) finished = options_.beforeSend(std::move(*finished));
  if (finished) enqueue(*finished, "event");
}

void ErrorReporter::addBreadcrumb(const std::string& level, const std::string& category,
                                  const std::string& message, const nlohmann::json& data) {
  nlohmann::json crumb = {{"timestamp", timestamp()},
                          {"type", "default"},
                          {"level", level},
                          {"category", category},
                          {"message", message}};
  if (data.is_object() && !data.empty()) crumb["data"] = data;
  std::optional<nlohmann::json> kept = std::move(crumb);
  if (options_.beforeBreadcrumb) kept = options_.beforeBreadcrumb(std::move(*kept));
  if (!kept) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || options_.maxBreadcrumbs == 0) return;
    breadcrumbs_.push_back(std::move(*kept));
    while (breadcrumbs_.size() > options_.maxBreadcrumbs) breadcrumbs_.pop_front();
  }
  refreshCrashTemplate();
}

std::shared_ptr<TelemetryTransaction> ErrorReporter::startTransaction(const std::string& name,
                                                                      const std::string& op) {
  auto transaction = std::make_shared<TelemetryTransaction>();
  transaction->reporter_ = weak_from_this();
  transaction->name_ = name;
  transaction->op_ = op;
  transaction->traceId_ = newEventId();
  transaction->spanId_ = hex16();
  transaction->startTimestamp_ = timestamp();
  std::lock_guard lock(mutex_);
  bound_ = transaction;
  return transaction;
}

void ErrorReporter::sendTransaction(TelemetryTransaction& transaction, const std::string& status) {
  if (options_.tracesSampleRate <= 0) return;
  auto event = baseEvent("");
  event["type"] = "transaction";
  event["transaction"] = transaction.name_;
  event["start_timestamp"] = transaction.startTimestamp_;
  event["spans"] = nlohmann::json::array();
  nlohmann::json trace = {{"trace_id", transaction.traceId_},
                          {"span_id", transaction.spanId_},
                          {"op", transaction.op_},
                          {"status", status}};
  {
    std::lock_guard lock(transaction.mutex_);
    trace["data"] = transaction.data_;
  }
  event["contexts"] = {{"trace", std::move(trace)}};
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (bound_.lock().get() == &transaction) bound_.reset();
    nlohmann::json tags = nlohmann::json::object();
    for (const auto& [k, v] : tags_) tags[k] = v;
    event["tags"] = std::move(tags);
    if (userId_) event["user"] = {{"id", *userId_}};
  }
  enqueue(event, "transaction");
}

void ErrorReporter::enqueue(const nlohmann::json& item, const std::string& type,
                            std::function<void(bool)> done) {
  const std::string payload = dumpSafe(item);
  nlohmann::json header = {{"sent_at", timestamp()}};
  if (item.contains("event_id")) header["event_id"] = item["event_id"];
  const nlohmann::json itemHeader = {{"type", type}, {"length", payload.size()}};
  std::string envelope = dumpSafe(header) + "\n" + dumpSafe(itemHeader) + "\n" + payload + "\n";
  transport_->send(std::move(envelope), std::move(done));
}

void ErrorReporter::sendPendingCrashes() {
  if (options_.crashFolder.empty()) return;
  for (const auto& file : CrashRecorder::pending(options_.crashFolder)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto event = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    std::error_code ec;
    if (!event.is_object()) {
      std::filesystem::remove(file, ec);  // a torn report cannot be repaired
      continue;
    }
    std::optional<nlohmann::json> finished = std::move(event);
    if (options_.beforeSend) finished = options_.beforeSend(std::move(*finished));
    if (!finished) {
      std::filesystem::remove(file, ec);
      continue;
    }
    // Kept on disk until the tracker has it, so an offline start loses nothing.
    enqueue(*finished, "event", [file](bool accepted) {
      std::error_code removeError;
      if (accepted) std::filesystem::remove(file, removeError);
    });
  }
}

void ErrorReporter::refreshCrashTemplate() {
  nlohmann::json event = baseEvent("");
  {
    std::lock_guard lock(mutex_);
    if (!crashRecording_ || closed_) return;
    nlohmann::json tags = nlohmann::json::object();
    for (const auto& [k, v] : tags_) tags[k] = v;
    event["tags"] = std::move(tags);
    if (userId_) event["user"] = {{"id", *userId_}};
    event["breadcrumbs"] = {{"values", nlohmann::json(breadcrumbs_)}};
  }
  event.erase("timestamp");  // the handler stamps the moment of the crash
  if (options_.beforeSend) {
    if (auto scrubbed = options_.beforeSend(event)) event = std::move(*scrubbed);
  }
  CrashRecorder::setTemplate(event);
}

std::chrono::milliseconds ErrorReporter::budget(std::chrono::milliseconds wanted) const {
  std::lock_guard lock(mutex_);
  if (!deadline_) return wanted;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), wanted);
}

void ErrorReporter::flushNoLaterThan(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline_ ? std::min(*deadline_, deadline) : deadline;
}

bool ErrorReporter::flush(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
  }
  return transport_->flush(budget(timeout));
}

void ErrorReporter::close() {
  bool recording = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    recording = crashRecording_;
    crashRecording_ = false;
  }
  if (recording) CrashRecorder::uninstall();
  // The transport object stays until the reporter goes: a report racing the
  // close may still find it, but nothing new is accepted from here on.
  transport_->flush(budget(kCloseFlush));
  transport_->stop();
}

}  // namespace quorbel
