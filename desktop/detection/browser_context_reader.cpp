#include "desktop/detection/browser_context_reader.h"

#include <unicode/unistr.h>

#include <set>

#include "platform/runloop/thread_queue.h"

namespace quorbel {

namespace p = platform;
using capture::AXSnapshot;

namespace {

constexpr std::string_view kWebKitPrefix = "com.apple.WebKit.";
constexpr int kMaxDepth = 11;        // the deepest level whose children are read
constexpr int kMaxElements = 400;
constexpr std::size_t kMaxControls = 8;
constexpr int kMaxAncestors = 7;

std::string lowerCased(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

// One read's walk: the budget, the elements counted and where it ran out.
struct Walk {
  p::Accessibility& ax;
  const p::Clock& clock;
  double deadline = 0;
  int visited = 0;
  bool timedOut = false;
  std::optional<std::string> step;
  std::set<const void*> seen;

  bool expired() {
    if (clock.uptime() > deadline && !timedOut) {
      step = visited == 0 ? "window" : "tabs";
      timedOut = true;
    }
    return timedOut;
  }

  std::string text(const p::AXElement& e, std::string_view attribute) {
    auto r = ax.copyAttributeValue(e, attribute);
    const auto* s = r.as<std::string>();
    return s != nullptr ? *s : std::string();
  }

  bool flag(const p::AXElement& e, std::string_view attribute) {
    auto r = ax.copyAttributeValue(e, attribute);
    const auto* b = r.as<bool>();
    return b != nullptr && *b;
  }

  std::vector<p::AXElement> children(const p::AXElement& e) {
    auto r = ax.copyAttributeValue(e, "AXChildren");
    auto* list = r.ok() ? std::get_if<std::vector<p::AXElement>>(&r.value) : nullptr;
    return list != nullptr ? std::move(*list) : std::vector<p::AXElement>{};
  }

  // "AXValue" as text; a number is "1" when its integer part is non-zero.
  std::string valueString(const p::AXElement& e) {
    auto r = ax.copyAttributeValue(e, "AXValue");
    if (const auto* s = r.as<std::string>()) return *s;
    if (const auto* d = r.as<double>()) return static_cast<long long>(*d) != 0 ? "1" : "0";
    return {};
  }

  // Reads what the parse looks at and no more: a button matters only in a
  // tool bar, as the media indicator; focus only on the address field.
  void fillLeaf(AXSnapshot& s, const p::AXElement& e, bool inToolbar) {
    if (s.role == "AXButton" && s.subrole != "AXTabButton") {
      if (!inToolbar) return;
      // A plain button costs one read; only the media indicator a second.
      s.identifier = text(e, "AXIdentifier");
      if (s.identifier == capture::axSafariMediaIndicator) s.desc = text(e, "AXDescription");
      return;
    }
    s.title = text(e, "AXTitle");
    s.desc = text(e, "AXDescription");
    s.value = valueString(e);
    s.selected = flag(e, "AXSelected");
    if (s.role == "AXTextField" || s.role == "AXComboBox") s.focused = flag(e, "AXFocused");
  }

  std::vector<std::string> controls(const p::AXElement& e) {
    std::vector<std::string> labels;
    auto kids = children(e);
    if (kids.size() > kMaxControls) kids.resize(kMaxControls);
    for (const auto& child : kids) {
      if (expired()) break;
      ++visited;
      auto role = ax.copyAttributeValue(child, "AXRole");
      const auto* r = role.as<std::string>();
      if (r == nullptr || *r != "AXButton") continue;
      if (auto title = text(child, "AXTitle"); !title.empty()) labels.push_back(std::move(title));
      if (auto desc = text(child, "AXDescription"); !desc.empty()) labels.push_back(std::move(desc));
    }
    return labels;
  }

  std::optional<AXSnapshot> snapshot(const p::AXElement& e, int depth, bool inToolbar = false) {
    if (expired()) return std::nullopt;
    ++visited;
    AXSnapshot s;
    s.role = text(e, "AXRole");
    s.subrole = text(e, "AXSubrole");
    if (capture::axIsLeafOfInterest(s.role, s.subrole)) {
      fillLeaf(s, e, inToolbar);
      if (s.subrole == "AXTabButton" && capture::axIsActiveTab(s.value, s.selected)) {
        s.controls = controls(e);
      }
      return s;
    }
    if (capture::axShouldDescend(s.role) && depth <= kMaxDepth) {
      for (const auto& child : children(e)) {
        if (visited >= kMaxElements) break;
        // A tree that lists an element twice, or its own ancestor, is read
        // once per element: no loop, no double count.
        if (!seen.insert(child.identity()).second) continue;
        auto c = snapshot(child, depth + 1, inToolbar || s.role == "AXToolbar");
        if (!c) break;
        s.children.push_back(std::move(*c));
      }
    }
    return s;
  }
};

p::AXElement mainWindow(p::Accessibility& ax, const p::AXElement& app) {
  for (const char* attribute : {"AXMainWindow", "AXFocusedWindow"}) {
    auto r = ax.copyAttributeValue(app, attribute);
    if (const auto* w = r.as<p::AXElement>(); w != nullptr && *w) return *w;
  }
  auto r = ax.copyAttributeValue(app, "AXWindows");
  if (const auto* list = r.as<std::vector<p::AXElement>>(); list != nullptr && !list->empty()) {
    return list->front();
  }
  return {};
}

// Truncated milliseconds; the nanosecond of slack keeps a difference of
// two uptimes that is exactly 300 ms in nanoseconds from reading as 299.
int msSince(const p::Clock& clock, double t0) {
  return static_cast<int>((clock.uptime() - t0) * 1000.0 + 1e-6);
}

bool isRegularApp(const DesktopFacts& facts, std::int32_t pid) {
  auto app = facts.applications().application(pid);
  return app && app->regular;
}

}  // namespace

capture::BrowserTabsRead BrowserContextReader::emptyRead() {
  capture::BrowserTabsRead read;
  read.emptyStep = "window";
  return read;
}

BrowserContextReader::BrowserContextReader(DesktopFacts facts,
                                           std::shared_ptr<p::SerialQueue> queue)
    : facts_(facts),
      box_(std::make_shared<p::Locked<Box>>()),
      queue_(queue ? std::move(queue) : std::make_shared<p::ThreadQueue>(kQueueName)) {
  p::Accessibility& ax = facts_.ax();
  ax.setMessagingTimeout(ax.systemWide(), kBudget);
}

BrowserContextReader::~BrowserContextReader() = default;

std::optional<std::uint64_t> BrowserContextReader::start(std::int32_t pid, bool mediaIndicatorAsTab) {
  const auto id = box_->with([](Box& box) -> std::optional<std::uint64_t> {
    if (box.busy) return std::nullopt;
    box.busy = true;
    box.ready.reset();
    return ++box.lastID;
  });
  if (!id) return std::nullopt;
  queue_->post([facts = facts_, box = box_, pid, mediaIndicatorAsTab, id = *id] {
    BrowserReadResult result = read(facts, pid, mediaIndicatorAsTab);
    result.id = id;
    box->with([&result](Box& b) {
      b.busy = false;
      b.ready = std::move(result);
    });
  });
  return id;
}

std::optional<BrowserReadResult> BrowserContextReader::takeReady() {
  return box_->with([](Box& box) {
    std::optional<BrowserReadResult> out = std::move(box.ready);
    box.ready.reset();
    return out;
  });
}

BrowserReadResult BrowserContextReader::read(const DesktopFacts& facts, std::int32_t pid,
                                             bool mediaIndicatorAsTab) {
  const p::Clock& clock = facts.time();
  p::Accessibility& ax = facts.ax();
  const double t0 = clock.uptime();
  Walk walk{ax, clock, t0 + kBudget};
  p::AXElement app = ax.application(pid);
  ax.setMessagingTimeout(app, kBudget);
  p::AXElement window = mainWindow(ax, app);
  if (!window) return {emptyRead(), msSince(clock, t0), false, "window"};
  walk.seen.insert(window.identity());
  auto snapshot = walk.snapshot(window, 0);
  capture::BrowserTabsRead parsed =
      snapshot ? capture::parseBrowserWindow(*snapshot, mediaIndicatorAsTab) : emptyRead();
  const int ms = msSince(clock, t0);
  if (walk.timedOut) return {emptyRead(), ms, true, walk.step.value_or("tabs")};
  auto step = parsed.emptyStep;
  return {std::move(parsed), ms, false, std::move(step)};
}

std::optional<std::int32_t> BrowserContextReader::windowOwnerPID(const DesktopFacts& facts,
                                                                 std::int32_t holderPID,
                                                                 const std::string& holderBundle,
                                                                 const std::string& bundleID) {
  if (holderBundle.starts_with(kWebKitPrefix)) {
    auto owner = facts.processes().responsiblePid(holderPID);
    if (owner && *owner >= 1 && *owner != holderPID && isRegularApp(facts, *owner)) return *owner;
  }
  std::int32_t pid = holderPID;
  for (int parents = 0;; ++parents) {
    if (isRegularApp(facts, pid)) return pid;
    if (parents == kMaxAncestors) break;
    auto parent = facts.processes().parentPid(pid);
    if (!parent || *parent < 2 || *parent == pid) break;
    pid = *parent;
  }
  const std::string prefix = lowerCased(bundleID);
  std::optional<std::int32_t> best;
  std::size_t bestLength = 0;
  for (const auto& app : facts.applications().list()) {
    if (!app.regular) continue;
    const std::string id = lowerCased(app.bundleID);
    if (!id.starts_with(prefix)) continue;
    const auto length = static_cast<std::size_t>(icu::UnicodeString::fromUTF8(app.bundleID).countChar32());
    if (!best || length > bestLength) {
      best = app.pid;
      bestLength = length;
    }
  }
  return best;
}

std::string BrowserContextReader::version(const DesktopFacts& facts, std::int32_t pid) {
  auto app = facts.applications().application(pid);
  return app ? app->version : std::string();
}

}  // namespace quorbel
