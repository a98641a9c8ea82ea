#include "desktop/diagnostics/icon_check.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "desktop/capture/recordings_store.h"
#include "desktop/capture/sidecar_file.h"
#include "desktop/diagnostics/ax_probes.h"
#include "desktop/diagnostics/scratch_folder.h"
#include "desktop/diagnostics/wave_frame_checks.h"
#include "desktop/services/loc.h"
#include "platform/defaults/json_file_defaults.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/notify_center/notification_center.h"

namespace quorbel::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "quorbel-iconcheck-";
constexpr double kClockStart = 1700000000;

bool makeOneByteFile(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.put('\0');
  return static_cast<bool>(out);
}

bool present(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file, ec));
}

// The call name of a recording survives when its sidecar reads back with a
// name; any read or parse failure counts as lost.
bool callNameKept(const RecordingsStore& store, const fs::path& recording) {
  std::ifstream in(sidecarPath(recording), std::ios::binary);
  if (!in) return false;
  std::stringstream bytes;
  bytes << in.rdbuf();
  const auto meta = store.parseMeta(bytes.str());
  return meta && !meta->name.empty();
}

const char* flag(bool value) { return value ? "true" : "false"; }

// One failed step's verdict: its line and the status.
int failed(std::ostream& out, const std::string& line) {
  out << line << '\n';
  return 1;
}

int storeSteps(const DiagnosticContext& ctx, const IconCheckInputs& inputs, const fs::path& root) {
  std::ostream& out = *ctx.out;
  platform::NotificationCenter& center =
      inputs.notifications ? *inputs.notifications : platform::NotificationCenter::defaultCenter();
  RecordingsStore store;
  store.root = root;
  store.env.notifications = &center;
  int counter = 0;
  const auto observation = center.addObserver(qorQueueChanged, [&](const std::string&) { ++counter; });
  const fs::path dir = store.directory();

  // A discarded recording tells the icon.
  const fs::path queued = dir / "rec-ICONCHECK.m4a";
  makeOneByteFile(queued);
  const std::size_t before = store.list().size();
  store.discard(queued);
  const std::size_t after = store.list().size();
  out << "iconcheck: очередь до выброса=" << before << ", после=" << after
      << ", событий значку=" << counter << '\n';
  if (before != 1 || after != 0 || counter != 1) {
    return failed(out, "iconcheck: ПРОВАЛ — выброшенная запись не сообщила значку (точка горела бы "
                       "при пустой очереди)");
  }

  // A broken recording leaves the queue but is kept.
  const fs::path broken = dir / "rec-ICONCHECK-BROKEN.m4a";
  makeOneByteFile(broken);
  counter = 0;
  store.markBroken(broken);
  const std::size_t inQueue = store.list().size();
  const bool kept = present(dir / "broken" / "rec-ICONCHECK-BROKEN.m4a");
  out << "iconcheck: битая запись — в очереди=" << inQueue << ", файл сохранён=" << flag(kept)
      << ", событий значку=" << counter << '\n';
  if (inQueue != 0 || !kept || counter != 1) {
    return failed(out, "iconcheck: ПРОВАЛ — битая запись либо осталась в очереди (уедет и не "
                       "расшифруется), либо потеряна");
  }

  // The clean-ups and a recording in progress.
  std::error_code ec;
  fs::create_directories(dir / "partial", ec);
  const fs::path live = dir / "partial" / "rec-LIVE.m4a";
  makeOneByteFile(live);
  const fs::path named = dir / "rec-LIVE.m4a";
  store.writeName("Google Meet", named);
  store.gcOrphans(false);
  const bool alive = present(live);
  bool nameKept = callNameKept(store, named);
  out << "iconcheck: после часовой уборки живая запись цела=" << flag(alive)
      << ", имя созвона цело=" << flag(nameKept) << '\n';
  if (!alive || !nameKept) {
    return failed(out, "iconcheck: ПРОВАЛ — уборка стирает идущую запись (встреча пропадёт молча "
                       "посреди разговора)");
  }
  store.gcOrphans(true);
  // At a start the piece leaves partial/: into the queue when it plays, into
  // broken/ when it does not; its call name goes with it either way.
  const fs::path setAside = dir / "broken" / named.filename();
  nameKept = callNameKept(store, present(setAside) ? setAside : named);
  const bool still = present(live);
  if (still || !nameKept) {
    return failed(out, std::string("iconcheck: ПРОВАЛ — уборка на старте отработала неверно (запись=") +
                           flag(still) + ", имя=" + flag(nameKept) + ")");
  }
  return 0;
}

std::string shortenedLog(const std::vector<std::string>& log) {
  std::string text = "[";
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + cutGraphemes(log[i], 24) + "\"";
  }
  return text + "]";
}

int alertSteps(const DiagnosticContext& ctx, const IconCheckInputs& inputs) {
  std::ostream& out = *ctx.out;
  using Clock = RecordingAlerts::Clock;
  double fakeClock = kClockStart;
  std::vector<std::string> log;
  RecordingAlerts::Sink sink = [&log](const std::string& title, const std::string& body) {
    log.push_back(title + "|" + body);
  };
  if (inputs.wrapSink) sink = inputs.wrapSink(std::move(sink));
  RecordingAlerts alerts(*inputs.defaults, sink, [&fakeClock] {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(fakeClock)));
  });

  // The limiter.
  playLimiterScript([&](const RecordingProblem& p) { alerts.report(p); }, [&] { alerts.clear(); },
                    [&](double seconds) { fakeClock += seconds; });
  const std::vector<std::string> expected = expectedLimiterLog();
  out << "iconcheck: услышано " << log.size() << " предупреждений на 167 попыток (ждём "
      << expected.size() << ")\n";
  if (log != expected) {
    out << "iconcheck: ПРОВАЛ — ограничитель сломан: человек утонет в уведомлениях или не узнает "
           "вовсе\n";
    out << "  услышано: " << shortenedLog(log) << '\n';
    return 1;
  }

  // The mark of a lost meeting.
  inputs.defaults->remove(RecordingAlerts::kLastLossKey);
  alerts.clear();
  fakeClock = 2000000000;
  alerts.report(RecordingProblem::of(RecordingProblem::Kind::noAudio));
  alerts.setCurrent(std::nullopt);
  alerts.restoreLastLoss();
  const bool restored = alerts.current().has_value();
  alerts.setCurrent(std::nullopt);
  fakeClock += 691200;
  alerts.restoreLastLoss();
  const bool expired = !alerts.current().has_value();
  out << "iconcheck: след потери после перезапуска=" << flag(restored)
      << ", через неделю снят=" << flag(expired) << '\n';
  if (!restored || !expired) {
    return failed(out, "iconcheck: ПРОВАЛ — след потерянной встречи либо исчезает сразу, либо висит "
                       "вечно");
  }
  out << "OK: точка честная, битая запись не уезжает, уведомления не повторяются\n";
  return 0;
}

}  // namespace

void playLimiterScript(const std::function<void(const RecordingProblem&)>& report,
                       const std::function<void()>& clear, const std::function<void(double)>& advance) {
  using Kind = RecordingProblem::Kind;
  const auto noRoom = RecordingProblem::notStarted("нет места");
  const auto queueFull = RecordingProblem::notStarted("очередь полна");
  const auto broken = RecordingProblem::of(Kind::broken);
  const auto noAudio = RecordingProblem::of(Kind::noAudio);
  for (int i = 0; i < 100; ++i) report(noRoom);  // one told, the same 99 held back
  report(queueFull);                              // another notice was just told
  advance(360);
  report(queueFull);
  advance(420);
  report(noRoom);  // the same notice within two hours
  advance(10800);
  report(noRoom);
  for (int i = 0; i < 5; ++i) {
    advance(360);
    report(queueFull);
    advance(360);
    report(noRoom);
  }
  // A lost recording's quiet time outlives a cleared problem.
  for (int i = 0; i < 50; ++i) {
    clear();
    advance(1.4);
    report(broken);
  }
  advance(120);
  report(broken);
  advance(120);
  report(noAudio);
  advance(-86400);  // a clock that went back silences nothing
  report(noAudio);
}

std::vector<std::string> expectedLimiterLog() {
  const std::string notStarted = Loc::string("alert.recordNotStarted");
  const std::string broken =
      Loc::string("alert.recordBroken") + "|" + Loc::string("alert.recordBrokenBody");
  const std::string noAudio =
      Loc::string("alert.recordNoAudio") + "|" + Loc::string("alert.recordNoAudioBody");
  return {notStarted + "|нет места", notStarted + "|очередь полна",
          notStarted + "|нет места", notStarted + "|очередь полна",
          broken, broken, broken, broken, noAudio, noAudio};
}

void sweepStaleIconChecks(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(kPrefix)) continue;
    // The entry's own time: a link is judged as a link, never by where it points.
    struct stat facts {};
    if (::lstat(entry.c_str(), &facts) != 0) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(facts.st_mtim.tv_sec) + std::chrono::nanoseconds(facts.st_mtim.tv_nsec));
    if (changed < now - std::chrono::hours(1)) stale.push_back(entry);
  }
  for (const fs::path& entry : stale) {
    std::error_code removal;
    // remove_all takes a link itself away and never descends through it.
    fs::remove_all(entry, removal);
  }
}

std::shared_ptr<platform::UserDefaults> inMemoryCopyOfUserDefaults() {
  auto copy = std::make_shared<platform::MemoryDefaults>();
  std::ifstream in(platform::JsonFileDefaults::defaultPath(), std::ios::binary);
  if (!in) return copy;
  const auto all = nlohmann::json::parse(in, nullptr, false);
  if (all.is_discarded() || !all.is_object()) return copy;
  for (const auto& [key, value] : all.items()) copy->setValue(key, value);
  return copy;
}

int runIconCheck(const DiagnosticContext& ctx, const IconCheckInputs& inputs) {
  std::ostream& out = *ctx.out;
  const std::vector<std::string> failures =
      inputs.waveFailures ? inputs.waveFailures() : WaveFrameChecks::failures();
  const double gain = inputs.weakestDotGain ? inputs.weakestDotGain() : WaveFrameChecks::weakestDotGain();
  if (!failures.empty()) {
    for (const std::string& text : failures) out << "iconcheck: ПРОВАЛ: " << text << '\n';
    return 1;
  }
  out << "iconcheck: кадры волны честные, слабейшая прибавка точки " << fixed(gain, 3) << " (порог "
      << fixed(WaveFrameChecks::leastDotGain, 2) << ")\n";

  sweepStaleIconChecks(ctx.tempFolder, std::chrono::system_clock::now());
  const ScratchFolder folder(ctx.tempFolder, kPrefix);
  if (folder.path().empty()) {
    *ctx.err << "iconcheck: нет временной папки для хранилища в " << ctx.tempFolder.string() << '\n';
    return 1;
  }
  if (const int status = storeSteps(ctx, inputs, folder.path()); status != 0) return status;
  return alertSteps(ctx, inputs);
}

}  // namespace quorbel::diagnostics
