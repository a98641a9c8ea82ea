#include "desktop/diagnostics/ax_watch.h"

#include <optional>

#include "capture_core/browser_tabs.h"
#include "desktop/detection/browser_context_reader.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/accessibility/accessibility.h"
#include "quorbel/qor.h"

namespace quorbel::diagnostics {

namespace fs = std::filesystem;

namespace {

std::optional<platform::RunningApplication> running(const DesktopFacts& facts,
                                                    const std::string& bundle) {
  for (const auto& app : facts.applications().list()) {
    if (app.bundleID == bundle) return app;
  }
  return std::nullopt;
}

std::string replaced(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

std::optional<MicHolder> browserHolder(const AxProbeContext& p) {
  MicMonitor monitor;
  monitor.facts = p.facts;
  monitor.choices = [](const std::string&) { return capture::AppChoice::unasked; };
  const auto holders = monitor.currentMicHolders(p.ownPid);
  if (holders.candidate && qor_is_browser(holders.candidate->name.c_str())) return holders.candidate;
  return std::nullopt;
}

int runAxDump(const AxProbeContext& p, const fs::path& out) {
  const auto chrome = running(p.facts, "com.google.Chrome");
  const bool trusted = p.facts.ax().isProcessTrusted();
  if (!trusted || !chrome) {
    writeReport(*p.ctx, out, {{"chrome", chrome.has_value()}, {"trusted", trusted}});
    return 2;
  }
  const auto r = BrowserContextReader::read(p.facts, chrome->pid, false);
  nlohmann::json tabs = nlohmann::json::array();
  for (const auto& tab : r.read.tabs) tabs.push_back(cutGraphemes(tab, tab.size()));
  writeReport(*p.ctx, out,
              {{"trusted", true},
               {"tabs", tabs},
               {"selected", r.read.selected},
               {"omnibox", r.read.omnibox ? nlohmann::json(cutGraphemes(*r.read.omnibox,
                                                                        r.read.omnibox->size()))
                                          : nlohmann::json(nullptr)},
               {"focused", r.read.omniboxFocused},
               {"ms", r.ms},
               {"timed_out", r.timedOut},
               {"step", r.step.value_or("")}});
  return 0;
}

int runAxWatch(const AxProbeContext& p, const std::string& bundle, double seconds,
               const fs::path& out) {
  const platform::Clock& clock = p.facts.time();
  const double start = clock.uptime();
  std::vector<std::string> lines;
  std::string last;
  std::optional<double> captureAt;
  while (clock.uptime() - start < seconds) {
    p.ctx->sleep(0.2);
    const double t = clock.uptime() - start;
    const bool held = browserHolder(p).has_value();
    if (held && !captureAt) captureAt = t;
    if (const auto app = running(p.facts, bundle)) {
      const auto r = BrowserContextReader::read(p.facts, app->pid, false);
      const auto& read = r.read;
      const std::string active =
          read.selected >= 0 && read.selected < static_cast<int>(read.tabs.size())
              ? read.tabs[static_cast<std::size_t>(read.selected)]
              : "-";
      const std::string state = std::string("held=") + (held ? "true" : "false") +
                                " active=" + replaced(active, capture::axControlSep, " | ") +
                                " omnibox=" + read.omnibox.value_or("-");
      if (state != last) {
        std::string line = fixed(t, 1);
        if (captureAt) line += " (+" + fixed(t - *captureAt, 1) + " с от захвата)";
        lines.push_back(cutGraphemes(line + " " + state, line.size() + state.size() + 1));
        last = state;
      }
    }
  }
  writeReport(*p.ctx, out, {{"lines", lines}});
  return 0;
}

}  // namespace quorbel::diagnostics
