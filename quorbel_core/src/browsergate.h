#pragma once

// Decides, for a browser holding the microphone, whether a call is going on,
// from readings of the browser's tabs that the host makes on request. It
// paces those requests, drops answers that belong to an earlier holder, and
// keeps the user's per-site choices.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "choice.h"
#include "sites.h"
#include "tabctx.h"

namespace quorbel::core {

// What the last accepted answer of the host said.
struct GateContext {
  enum class State : uint8_t { NotRead, Unreadable, Read };
  State state = State::NotRead;
  std::optional<SiteObs> obs;  // Read only; absent when no tab was found
  double at = 0.0;             // time of the answer (Unreadable, Read)
};

// The host's answer to a read request.
struct ReadAnswer {
  bool readable = false;
  std::optional<SiteObs> obs;

  static ReadAnswer unreadable() { return {}; }
  static ReadAnswer read(std::optional<SiteObs> obs) { return {true, std::move(obs)}; }
};

enum class StartGate : uint8_t {
  Wait = 0,     // the tab may still be read; ask again next poll
  NotCall = 1,  // the marked site is never a call: do not start
  Call = 2,     // the marked site is a call: start
  IfFresh = 3,  // start only when the holder's output is fresh
};

// Lets the choice maps be searched with a string_view without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SiteChoiceMap = std::unordered_map<std::string, Choice, StringHash, std::equal_to<>>;

struct MarkerState {
  std::string site;
  SiteKind kind;  // Call, Messenger, NotCall or Unknown
};

class BrowserGate {
 public:
  static constexpr double kReadSpacing = 0.25;      // between early reads
  static constexpr double kLateSpacing = 1.95;      // between late reads
  static constexpr double kWaitWindow = 1.5;        // start waits this long for a tab
  static constexpr double kNotCallRecheck = 9.95;   // re-read a not-a-call marker site
  static constexpr uint32_t kMaxReads = 5;          // answers per holder period

  // Takes the raw microphone holder; a change of browser holder starts a new
  // holder period (new epoch, nothing read yet).
  void observeHolder(std::optional<std::string_view> holder, double now);

  // A token when the host should read the browser's tabs now.
  std::optional<uint64_t> takeReadRequest(double now);

  // The answer to the request that carried `token`; answers for an earlier
  // holder period are dropped without effect.
  void setRead(uint64_t token, ReadAnswer answer, double now);

  StartGate startGate(double now) const;

  // The site's effective choice: one-time first, then permanent.
  Choice choice(std::string_view site) const;
  // Choice::None removes the entry.
  void setChoice(std::string_view site, Choice choice);
  void setOnce(std::string_view site, Choice choice);
  void clearOnce() { onceChoices_.clear(); }
  bool hasOnceChoices() const { return !onceChoices_.empty(); }

  // The marker site with its kind under the choices; absent without one.
  std::optional<MarkerState> marker() const;

  // Forgets everything about the current browser holder, keeping the
  // choices and whether tabs can be read.
  void resetCapture();

  void setSupported(bool supported) { supported_ = supported; }
  bool supported() const { return supported_; }

  const std::optional<std::string>& holder() const { return holder_; }
  double holderSince() const { return holderSince_; }
  const GateContext& context() const { return context_; }
  uint64_t epoch() const { return epoch_; }
  uint32_t reads() const { return reads_; }

  // The site found through the marker, if the context holds one.
  std::optional<std::string_view> markerSite() const;
  // Source of the current reading; absent when there is no reading with an
  // outcome (nothing answered, tabs unreadable, or no tab found).
  std::optional<TabSource> currentSource() const;

 private:
  static void store(SiteChoiceMap& map, std::string_view site,
                    Choice choice);
  bool earlyRule(double now) const;
  bool lateRule(double now) const;

  std::optional<std::string> holder_;
  GateContext context_;
  SiteChoiceMap choices_;
  SiteChoiceMap onceChoices_;
  double holderSince_ = 0.0;
  double lastRequest_ = -std::numeric_limits<double>::infinity();
  uint64_t epoch_ = 1;
  uint32_t reads_ = 0;
  bool supported_ = false;
};

}  // namespace quorbel::core
