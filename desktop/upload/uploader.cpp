#include "desktop/upload/uploader.h"

#include "desktop/services/api_error.h"
#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "desktop/upload/part_slice.h"
#include "desktop/upload/uploader_life.h"
#include "upload_core/upload_rules.h"

namespace quorbel {

namespace fs = std::filesystem;

namespace {

constexpr double kFirstBackoff = 60;
constexpr double kMaxBackoff = 1800;
constexpr const char* kNetQueue = "com.quorbel.upload.net";

void crumb(const std::string& text, const nlohmann::json& data = nlohmann::json::object()) {
  Telemetry::crumb(text, "upload", Telemetry::Level::info, data);
}

}  // namespace

Uploader::Uploader(UploaderEnvironment environment)
    : env_(std::move(environment)), life_(std::make_shared<Life>()) {}

Uploader::~Uploader() {
  life_->stop();
  std::unique_ptr<platform::PathMonitor> monitor;
  {
    std::lock_guard lock(flagsMutex_);
    monitor = std::move(netMonitor_);
  }
  if (monitor) monitor->cancel();
  // Waits out the task running now; later ones see the stop and do nothing.
  if (env_.queue) env_.queue->sync([] {});
  // Only now: the queue's tasks replace the retry until they stop.
  retryTask_.cancel();
}

platform::Scheduler& Uploader::timers() const {
  return env_.timers ? *env_.timers : *env_.queue;
}

fs::path Uploader::partDir() const {
  if (!env_.partDir.empty()) return env_.partDir;
  try {
    return PartSlice::dir();
  } catch (const std::exception&) {
    return {};
  }
}

void Uploader::postMain(std::function<void()> work) {
  env_.main->post([life = life_, work = std::move(work)] {
    if (!life->stopping()) work();
  });
}

bool Uploader::busy() const {
  std::lock_guard lock(flagsMutex_);
  return busy_;
}

double Uploader::backoffSec() const { return backoffSeen_.load(); }
bool Uploader::retryScheduled() const { return retrySeen_.load(); }
bool Uploader::networkWatched() const { return watching_.load(); }

// ---- flush ----

void Uploader::flushQueue() {
  {
    std::lock_guard lock(flagsMutex_);
    if (busy_) {
      rerunRequested_ = true;
      return;
    }
    busy_ = true;
  }
  env_.queue->post([this, life = life_] {
    if (!life->stopping()) flushBody(false);
  });
}

void Uploader::flushBody(bool fromNetwork) {
  (void)fromNetwork;
  const int swept = [&] {
    const auto dir = partDir();
    return dir.empty() ? 0 : PartSlice::sweep(dir);
  }();
  const bool signedIn = onMain<bool>([this] { return env_.loggedIn && env_.loggedIn(); }).value_or(false);
  const auto sender = signedIn && env_.sentElsewhere ? env_.sentElsewhere() : std::nullopt;
  if (sender && env_.systemLog) {
    env_.systemLog("очередь отправляет другая копия программы (" + std::to_string(*sender) +
                   "), эта не отправляет");
  }
  if (!signedIn || sender) {
    std::lock_guard lock(flagsMutex_);
    busy_ = false;
    rerunRequested_ = false;
    ++flushesDone_;
    return;
  }
  const auto snapshot = env_.memorySnapshot();
  const std::optional<std::uint64_t> start =
      snapshot ? std::optional<std::uint64_t>(snapshot->footprint) : std::nullopt;
  {
    std::lock_guard lock(flagsMutex_);
    rerunRequested_ = false;
  }
  runQueueOnce(swept);
  auto takeRerun = [this] {
    std::lock_guard lock(flagsMutex_);
    const bool again = rerunRequested_;
    rerunRequested_ = false;
    return again;
  };
  for (;;) {
    while (takeRerun()) {
      if (life_->stopping()) break;
      runQueueOnce(0);
    }
    relieveIfOwed(start);
    {
      std::lock_guard lock(flagsMutex_);
      if (!rerunRequested_ || life_->stopping()) {
        busy_ = false;
        rerunRequested_ = false;
        ++flushesDone_;
        return;
      }
    }
  }
}

void Uploader::runQueueOnce(int sweptSlices) {
  const auto queue = env_.store->list();
  nlohmann::json data{{"в_очереди", queue.size()}};
  if (sweptSlices >= 1) data["убрано_срезов"] = sweptSlices;
  crumb("прогон очереди отправки", data);
  const auto countBefore = queue.size();
  postMain([status = env_.status, queue] {
    if (!status) return;
    status->sweepReasons(queue);
    status->resetDelivered();
  });
  for (const auto& url : queue) {
    if (life_->stopping()) break;
    upload(url);
  }
  postMain([notifications = env_.store->env.notifications] {
    if (notifications) notifications->post(qorQueueChanged);
  });
  const auto left = env_.store->list().size();
  if (left == 0) {
    backoffSec_ = 0;
    retryTask_.cancel();
    retryTask_ = {};
    retrySeen_ = false;
  } else {
    backoffSec_ = left >= countBefore ? std::min(std::max(2 * backoffSec_, kFirstBackoff), kMaxBackoff)
                                      : kFirstBackoff;
    scheduleRetry();
  }
  backoffSeen_ = backoffSec_;
  ++passesDone_;
}

void Uploader::scheduleRetry() {
  retryTask_.cancel();
  const double delay = backoffSec_;
  retryTask_ = timers().after(delay, [this, life = life_] {
    if (!life->stopping()) flushQueue();
  });
  retrySeen_ = true;
  crumb("следующая попытка отправки запланирована",
        {{"через_секунд", static_cast<std::int64_t>(delay)},
         {"в_очереди", env_.store->list().size()}});
}

// ---- network ----

void Uploader::signedIn() {
  startWatchingNetwork();
  flushQueue();
}

void Uploader::startWatchingNetwork() {
  if (watching_.exchange(true)) return;
  auto monitor = env_.makePathMonitor ? env_.makePathMonitor() : nullptr;
  if (!monitor) return;
  platform::PathMonitor* raw = monitor.get();
  {
    std::lock_guard lock(flagsMutex_);
    netMonitor_ = std::move(monitor);
  }
  raw->start(
      [this, life = life_](const platform::NetworkPath& path) {
        env_.queue->post([this, life, ok = path.satisfied] {
          if (!life->stopping()) pathChanged(ok);
        });
      },
      kNetQueue);
}

void Uploader::pathChanged(bool ok) {
  if (ok == netSatisfied_) return;
  netSatisfied_ = ok;
  if (ok) networkBack();
}

void Uploader::networkBack() {
  const auto queued = env_.store->list().size();
  if (queued == 0) return;
  crumb("сеть вернулась — пробуем отправить сразу", {{"в_очереди", queued}});
  backoffSec_ = 0;
  backoffSeen_ = 0.0;
  {
    std::lock_guard lock(flagsMutex_);
    if (busy_) {
      rerunRequested_ = true;
      return;
    }
    busy_ = true;
  }
  flushBody(true);
}

// ---- not a call ----

void Uploader::parkNotCall(const fs::path& url) {
  if (env_.store->markNotCall(url)) return;
  std::error_code ec;
  if (!fs::exists(url, ec)) return;
  // Still queued, or still in partial/ where the next start takes it in: it
  // must never be sent. The mark goes where the queue looks for it.
  const fs::path place = env_.store->queuePlace(url);
  const bool marked = updateMeta(place, [](RecordingMeta& meta) { meta.notCall = true; });
  if (!marked) notCallHolds_.with([&](auto& holds) { holds.insert(place); });
  Telemetry::warn("не-звонок остался в очереди, отправлять не будем", "upload.notcall_held",
                  url.filename().string(), {{"файл", url.filename().string()}, {"в_журнале", marked}});
}

bool Uploader::heldAsNotCall(const fs::path& url) const {
  if (notCallHolds_.with([&](const auto& holds) { return holds.count(url) > 0; })) return true;
  const auto meta = readMeta(url);
  return meta && meta->notCall;
}

// ---- report ----

Uploader::Report Uploader::report(const std::exception& error,
                                  const std::optional<fs::path>& file, UploadStatusSink& sink) {
  const auto* api = dynamic_cast<const ApiError*>(&error);
  const auto* direct = dynamic_cast<const upload::DirectUploadError*>(&error);
  const std::int64_t status = api ? api->status() : direct ? direct->status() : 0;
  const std::string body = api ? api->body() : std::string();
  const auto notice = UploadBlocks::notice(
      status, body, direct ? std::optional<upload::DirectUploadError>(*direct) : std::nullopt);
  switch (notice.kind) {
    case UploadBlocks::Notice::Kind::block:
      sink.blocked(notice.block, file);
      break;
    case UploadBlocks::Notice::Kind::notRefused:
      sink.apply(UploadStatus::reasonAfterSuccess(sink.reason(), std::nullopt));
      break;
    case UploadBlocks::Notice::Kind::unauthorized:
      break;
  }
  Report out{status, {}};
  if (direct && !direct->code().empty()) {
    out.reason = direct->code();
  } else if (notice.kind == UploadBlocks::Notice::Kind::block) {
    out.reason = std::string(rawValue(notice.block));
  }
  return out;
}

bool Uploader::tellDelivered(const std::string& messageRu, bool wantsDelete,
                             UploadStatusSink& sink) {
  if (messageRu.empty() || !wantsDelete) return false;
  std::string body = messageRu;
  static const std::string copyKept = upload::userMessageRuFor("local_copy_kept");
  if (!copyKept.empty() && messageRu == copyKept) body = Loc::string("upload.copyKeptBody");
  sink.delivered(Loc::string("upload.deliveredTitle"), body);
  return true;
}

}  // namespace quorbel
