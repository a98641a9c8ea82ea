#include "desktop/diagnostics/site_test.h"

#include <cmath>
#include <deque>
#include <optional>
#include <string>

#include "desktop/detection/browser_names.h"
#include "desktop/detection/browser_site.h"
#include "desktop/diagnostics/ax_watch.h"
#include "desktop/services/telemetry.h"
#include "platform/audio/audio_hal.h"
#include "quorbel/qor.h"

namespace quorbel::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr double kPass = 0.7;  // the tray's poll period
constexpr std::size_t kTraceKept = 30;

// A string the core handed over, copied and freed.
std::optional<std::string> taken(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  qor_string_free(text);
  return copy;
}

bool playsOutput(const DesktopFacts& facts, const MicHolder& holder) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  const platform::PropertyAddress address{platform::selector::processIsRunningOutput,
                                          platform::scope::global, platform::kElementMain};
  return facts.audio().getPropertyData(holder.proc.id, address, size, &value) ==
             platform::status::ok &&
         size == sizeof(value) && value == 1;
}

}  // namespace

int runSiteTest(const AxProbeContext& p, double seconds, const fs::path& out,
                std::shared_ptr<platform::SerialQueue> readerQueue) {
  BrowserSite site(p.facts, std::move(readerQueue));
  QorWatcher* watcher = qor_watcher_new();
  // Tells the core whether tabs can be read, and the telemetry context the
  // state of the accessibility grant.
  site.attach(watcher);

  nlohmann::json report = {
      {"trusted", p.facts.ax().isProcessTrusted()}, {"browser_seen", false}, {"started", false}};
  std::deque<std::string> trace;
  const platform::Clock& clock = p.facts.time();
  const double start = clock.uptime();
  while (clock.uptime() - start < seconds) {
    p.ctx->sleep(kPass);
    const double now = clock.uptime();
    const std::optional<MicHolder> holder = browserHolder(p);
    if (holder && qor_is_browser(holder->name.c_str())) report["browser_seen"] = true;
    site.deliver(watcher, now, false);
    const bool output = holder && playsOutput(p.facts, *holder);
    const QorEvent event =
        qor_watcher_observe(watcher, holder ? holder->name.c_str() : nullptr, output, now);
    site.request(watcher, now, holder);
    const QorSiteState state = qor_watcher_site_state(watcher);
    const std::string stateSite = taken(state.site).value_or("-");
    trace.push_back(fixed(now - start, 1) + " holder=" + (holder ? holder->name : "-") +
                    " out=" + (output ? "true" : "false") + " kind=" + std::to_string(state.state) +
                    " site=" + stateSite + " ev=" + std::to_string(event.kind));
    if (trace.size() > kTraceKept) trace.pop_front();
    if (event.kind == QOR_EVENT_STARTED) {
      taken(event.app);
      const QorMeta meta = qor_watcher_meta(watcher);
      const std::optional<std::string> metaSite = taken(meta.site);
      report["started"] = true;
      report["holder"] = holder ? holder->name : "";
      report["site"] = telemetrySite(metaSite);
      report["site_kind"] = meta.site_kind;
      report["source"] = meta.source;
      report["after_secs"] = static_cast<std::int64_t>(std::trunc(now - start));
      break;
    }
    taken(event.app);
  }
  report["ctx"] = Telemetry::BrowserCtx::snapshot();
  report["trace"] = nlohmann::json(std::vector<std::string>(trace.begin(), trace.end()));
  qor_watcher_free(watcher);
  writeReport(*p.ctx, out, report);
  return 0;
}

}  // namespace quorbel::diagnostics
