#include "desktop/diagnostics/ax_probes.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>

#include "desktop/detection/audio_processes.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/accessibility/accessibility.h"

namespace quorbel::diagnostics {

namespace fs = std::filesystem;
namespace p = platform;

namespace {

constexpr int kDeepest = 29;
constexpr std::size_t kProbeLines = 1499;
// Firefox describes its own window's document under its internal scheme.
constexpr std::string_view kBrowserUIPrefix = "chrome://browser/";

std::optional<std::string> text(p::Accessibility& ax, const p::AXElement& e, std::string_view name) {
  const auto r = ax.copyAttributeValue(e, name);
  if (const auto* s = r.as<std::string>()) return *s;
  return std::nullopt;
}

std::vector<p::AXElement> list(p::Accessibility& ax, const p::AXElement& e, std::string_view name) {
  const auto r = ax.copyAttributeValue(e, name);
  if (const auto* l = r.as<std::vector<p::AXElement>>()) return *l;
  return {};
}

std::string describe(const p::AXValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "1" : "0";
  if (const auto* d = std::get_if<double>(&value)) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, *d);
    return std::string(buffer, r.ptr);
  }
  if (const auto* l = std::get_if<std::vector<p::AXElement>>(&value)) {
    return "<" + std::to_string(l->size()) + " элементов>";
  }
  return "<элемент>";
}

bool isBrowserUI(const std::optional<std::string>& description) {
  return description && description->rfind(kBrowserUIPrefix, 0) == 0;
}

std::optional<p::RunningApplication> lookUp(const DesktopFacts& facts, const std::string& bundle) {
  for (const auto& app : facts.applications().list()) {
    if (app.bundleID == bundle) return app;
  }
  return std::nullopt;
}

bool pressButton(p::Accessibility& ax, const p::AXElement& e, const std::string& title, int depth) {
  if (depth > kDeepest) return false;
  const auto role = text(ax, e, "AXRole");
  const auto ownTitle = text(ax, e, "AXTitle");
  const auto description = text(ax, e, "AXDescription");
  if (role == "AXButton" && (ownTitle == title || description == title)) {
    return ax.performAction(e, "AXPress") == p::AXError::success;
  }
  if (role == "AXWebArea" && !isBrowserUI(description)) return false;
  for (const auto& child : list(ax, e, "AXChildren")) {
    if (pressButton(ax, child, title, depth + 1)) return true;
  }
  return false;
}

void probeWalk(p::Accessibility& ax, const p::AXElement& e, int depth, std::vector<std::string>& into) {
  if (depth > kDeepest || into.size() > kProbeLines) return;
  const std::string role = text(ax, e, "AXRole").value_or("?");
  const std::string subrole = text(ax, e, "AXSubrole").value_or("");
  std::string parts;
  for (const char* name : {"AXTitle", "AXDescription", "AXValue", "AXHelp", "AXIdentifier",
                           "AXDOMIdentifier", "AXDOMClassList", "AXSelected"}) {
    const auto r = ax.copyAttributeValue(e, name);
    if (!r.ok()) continue;
    const std::string value = cutGraphemes(describe(r.value), 140);
    if (value.empty()) continue;
    if (!parts.empty()) parts += " | ";
    parts += std::string(name + 2) + "=" + value;
  }
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  into.push_back(indent + role + (subrole.empty() ? "" : "/" + subrole) + " " + parts);
  if (subrole == "AXTabButton") {
    std::string names;
    for (const auto& n : ax.copyAttributeNames(e)) names += (names.empty() ? "" : ",") + n;
    into.push_back(indent + "  attrs: " + names);
  }
  if (role == "AXWebArea" && !isBrowserUI(text(ax, e, "AXDescription"))) return;
  for (const auto& child : list(ax, e, "AXChildren")) probeWalk(ax, child, depth + 1, into);
}

// Puts an application's attribute back to what it was when the probe ends.
class AttributeRestore {
 public:
  AttributeRestore(p::Accessibility& ax, p::AXElement element, std::string name)
      : ax_(ax), element_(std::move(element)), name_(std::move(name)) {
    const auto r = ax_.copyAttributeValue(element_, name_);
    if (const auto* b = r.as<bool>()) before_ = *b;
  }
  ~AttributeRestore() {
    if (changed_) ax_.setAttributeValue(element_, name_, before_);
  }
  AttributeRestore(const AttributeRestore&) = delete;
  AttributeRestore& operator=(const AttributeRestore&) = delete;

  bool before() const { return before_; }
  bool set(bool value) {
    if (value == before_) return true;
    changed_ = ax_.setAttributeValue(element_, name_, value) == p::AXError::success;
    return changed_;
  }

 private:
  p::Accessibility& ax_;
  p::AXElement element_;
  std::string name_;
  bool before_ = false;
  bool changed_ = false;
};

}  // namespace

std::string cutGraphemes(const std::string& value, std::size_t limit) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(value);
  if (static_cast<std::size_t>(u.length()) > limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && it) {
      it->setText(u);
      int32_t boundary = it->first();
      for (std::size_t n = 0; n < limit && boundary != icu::BreakIterator::DONE; ++n) {
        boundary = it->next();
      }
      if (boundary != icu::BreakIterator::DONE && boundary < u.length()) u.truncate(boundary);
    } else {
      u.truncate(u.moveIndex32(0, static_cast<int32_t>(limit)));
    }
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

void writeReport(const DiagnosticContext& ctx, const fs::path& path, const nlohmann::json& report) {
  const std::string bytes = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!writeFileAtomically(path, bytes)) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) fs::remove(path, ec);
    *ctx.err << "не записал отчёт " << path.string() << '\n';
  }
}

int runAxClick(const AxProbeContext& pc, const std::string& bundle, const std::string& title,
               const fs::path& out) {
  const auto app = lookUp(pc.facts, bundle);
  if (!app) {
    writeReport(*pc.ctx, out, {{"pressed", false}, {"why", "not running"}});
    return 2;
  }
  p::Accessibility& ax = pc.facts.ax();
  const auto element = ax.application(app->pid);
  ax.setAttributeValue(element, "AXFrontmost", true);
  pc.ctx->sleep(0.8);
  bool pressed = false;
  for (const auto& window : list(ax, element, "AXWindows")) {
    if ((pressed = pressButton(ax, window, title, 0))) break;
  }
  writeReport(*pc.ctx, out, {{"pressed", pressed}});
  return pressed ? 0 : 1;
}

int runAxProbe(const AxProbeContext& pc, const std::string& bundle, const fs::path& out) {
  p::Accessibility& ax = pc.facts.ax();
  const bool trusted = ax.isProcessTrusted();
  const p::AudioHal& hal = pc.facts.audio();
  MicMonitor monitor;
  monitor.facts = pc.facts;
  nlohmann::json holders = nlohmann::json::array();
  for (const auto& proc : listAudioProcesses(hal)) {
    if (proc.pid == pc.ownPid) continue;
    const auto input = audioUInt32Property(hal, proc.id, p::selector::processIsRunningInput,
                                           p::scope::global);
    if (input != 1u) continue;
    holders.push_back(std::to_string(proc.pid) + " " + cutGraphemes(monitor.holderName(proc), 1000));
  }
  const auto app = lookUp(pc.facts, bundle);
  if (!app) {
    writeReport(*pc.ctx, out, {{"app", "not running"}, {"mic_holders", holders}, {"trusted", trusted}});
    return 2;
  }
  const auto element = ax.application(app->pid);
  std::vector<std::string> tree;
  {
    // Firefox builds its tree only with the enhanced interface on; it goes
    // back to what it was before the probe, whichever way the probe ends.
    std::string lowered = bundle;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::optional<AttributeRestore> enhanced;
    if (lowered.find("mozilla") != std::string::npos) {
      enhanced.emplace(ax, element, "AXEnhancedUserInterface");
      enhanced->set(true);
      pc.ctx->sleep(1.5);
    }
    for (const auto& window : list(ax, element, "AXWindows")) {
      tree.push_back("== окно");
      probeWalk(ax, window, 0, tree);
    }
    const auto extras = ax.copyAttributeValue(element, "AXExtrasMenuBar");
    if (const auto* bar = extras.as<p::AXElement>()) {
      tree.push_back("== строка меню (значки программы)");
      probeWalk(ax, *bar, 0, tree);
    }
  }
  writeReport(*pc.ctx, out,
              {{"mic_holders", holders}, {"pid", app->pid}, {"trusted", trusted}, {"tree", tree}});
  return 0;
}

namespace {

void dump(p::Accessibility& ax, const p::AXElement& e, const std::string& path, int depth,
          const std::string& needle, std::vector<std::string>& lines) {
  if (depth > kDeepest) return;
  const std::string role = text(ax, e, "AXRole").value_or("?");
  const std::string identifier = text(ax, e, "AXIdentifier").value_or("");
  if (identifier.find(needle) != std::string::npos || role == needle) {
    lines.push_back("== " + path + "/" + role + " id=" + cutGraphemes(identifier, 1000));
    for (const auto& name : ax.copyAttributeNames(e)) {
      const auto r = ax.copyAttributeValue(e, name);
      lines.push_back("   " + name + " = " + (r.ok() ? cutGraphemes(describe(r.value), 160) : "nil"));
    }
  }
  if (role == "AXWebArea") return;
  for (const auto& child : list(ax, e, "AXChildren")) {
    dump(ax, child, path + "/" + role, depth + 1, needle, lines);
  }
}

}  // namespace

int runAxAttrs(const AxProbeContext& pc, const std::string& bundle, const std::string& needle,
               const fs::path& out) {
  const auto app = lookUp(pc.facts, bundle);
  if (!app) {
    writeReport(*pc.ctx, out, {{"why", "not running"}});
    return 2;
  }
  p::Accessibility& ax = pc.facts.ax();
  std::vector<std::string> lines;
  for (const auto& window : list(ax, ax.application(app->pid), "AXWindows")) {
    lines.push_back("#### окно: " + cutGraphemes(text(ax, window, "AXTitle").value_or(""), 1000));
    dump(ax, window, "", 0, needle, lines);
  }
  writeReport(*pc.ctx, out, {{"lines", lines}});
  return 0;
}

}  // namespace quorbel::diagnostics
