#include "desktop/shell/menu_actions.h"

#include <system_error>

#include "desktop/services/telemetry.h"

namespace quorbel {

namespace fs = std::filesystem;

fs::path brokenRevealFolder(const fs::path& recordings) {
  const fs::path broken = recordings / "broken";
  std::error_code error;
  for (fs::directory_iterator it(broken, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".m4a") return broken;
  }
  return recordings;
}

std::optional<fs::path> newestRecording(const std::vector<fs::path>& queue) {
  std::optional<fs::path> newest;
  fs::file_time_type newestTime = fs::file_time_type::min();
  for (const fs::path& file : queue) {
    std::error_code error;
    fs::file_time_type time = fs::last_write_time(file, error);
    if (error) time = fs::file_time_type::min();
    if (!newest || time > newestTime) {
      newest = file;
      newestTime = time;
    }
  }
  return newest;
}

void revealBroken(platform::FileReveal& reveal, const fs::path& recordings, int brokenCount) {
  Telemetry::crumb("открыл папку повреждённых записей", "user", Telemetry::Level::info,
                   {{"штук", brokenCount}});
  reveal.showFolder(brokenRevealFolder(recordings));
}

void revealOutput(platform::FileReveal& reveal, const fs::path& recordings,
                  const std::vector<fs::path>& queue) {
  Telemetry::crumb("открыл папку записей", "user", Telemetry::Level::info,
                   {{"в_очереди", queue.size()}});
  if (auto newest = newestRecording(queue)) {
    reveal.selectFile(*newest);
  } else {
    reveal.showFolder(recordings);
  }
}

void revealRefused(platform::FileReveal& reveal, const fs::path& recordings,
                   const std::vector<fs::path>& queue, const std::optional<std::string>& refusalCode,
                   const std::optional<fs::path>& file) {
  if (!refusalCode || !file) {
    revealOutput(reveal, recordings, queue);
    return;
  }
  Telemetry::crumb("открыл отклонённую запись в Finder", "user", Telemetry::Level::info,
                   {{"причина", *refusalCode}});
  std::error_code error;
  if (fs::exists(*file, error)) {
    reveal.selectFile(*file);
  } else {
    reveal.showFolder(recordings);
  }
}

std::string resendOutcomeText(const upload::ManualResend& outcome) {
  using Kind = upload::ManualResend::Kind;
  switch (outcome.kind) {
    case Kind::taken: return "taken";
    case Kind::wait: return "wait(" + std::to_string(outcome.seconds) + ")";
    case Kind::locked: return "locked(" + std::to_string(outcome.seconds) + ")";
    case Kind::noJournal: return "noJournal";
    case Kind::notRefused: return "notRefused";
  }
  return "noJournal";
}

upload::ManualResend resendRecording(const fs::path& url, std::int64_t now, const ResendPorts& ports) {
  const upload::ManualResend outcome = ports.claim(url, now);
  Telemetry::crumb("просит отправить запись ещё раз", "user", Telemetry::Level::info,
                   {{"исход", resendOutcomeText(outcome)}});
  if (outcome.kind == upload::ManualResend::Kind::taken) {
    if (ports.flushQueue) ports.flushQueue();
  } else if (outcome.kind == upload::ManualResend::Kind::noJournal) {
    Telemetry::event("ручной заход не записался в журнал", "upload.resend_not_stored");
  }
  return outcome;
}

}  // namespace quorbel
