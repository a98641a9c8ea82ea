#include "browsergate.h"

#include "apps.h"

namespace quorbel::core {

void BrowserGate::observeHolder(std::optional<std::string_view> holder, double now) {
  std::optional<std::string_view> browser;
  if (holder && isBrowser(*holder)) browser = holder;
  const bool same = browser.has_value() == holder_.has_value() &&
                    (!browser || *browser == std::string_view(*holder_));
  if (same) return;
  holder_ = browser ? std::optional<std::string>(std::string(*browser)) : std::nullopt;
  holderSince_ = now;
  context_ = {};
  reads_ = 0;
  lastRequest_ = -std::numeric_limits<double>::infinity();
  ++epoch_;
}

std::optional<uint64_t> BrowserGate::takeReadRequest(double now) {
  if (!supported_ || !holder_) return std::nullopt;
  bool request = false;
  switch (context_.state) {
    case GateContext::State::NotRead:
      request = now - lastRequest_ >= kReadSpacing;
      break;
    case GateContext::State::Unreadable:
      request = false;
      break;
    case GateContext::State::Read:
      if (const auto site = markerSite()) {
        // A call, messenger, unknown or chosen-record site is settled; only a
        // not-a-call verdict is checked again now and then, in case the user
        // moved on to another site in the same tab.
        const Choice c = choice(*site);
        const bool notCall =
            c == Choice::Never || (c == Choice::None && catalogKind(*site) == SiteKind::NotCall);
        request = notCall && now - context_.at >= kNotCallRecheck;
      } else if (!context_.obs || now - holderSince_ < kWaitWindow) {
        request = earlyRule(now);
      } else {
        request = lateRule(now);
      }
      break;
  }
  if (!request) return std::nullopt;
  lastRequest_ = now;
  return epoch_;
}

bool BrowserGate::earlyRule(double now) const {
  return reads_ < kMaxReads && now - context_.at >= kReadSpacing;
}

bool BrowserGate::lateRule(double now) const {
  return reads_ < kMaxReads && now - context_.at >= kLateSpacing;
}

void BrowserGate::setRead(uint64_t token, ReadAnswer answer, double now) {
  if (token != epoch_) return;
  ++reads_;
  if (!answer.readable) {
    context_ = {GateContext::State::Unreadable, std::nullopt, now};
    return;
  }
  const bool withoutSite = !answer.obs || !answer.obs->site;
  if (withoutSite && markerSite()) {
    context_.at = now;  // the marker site seen before stays
    return;
  }
  context_ = {GateContext::State::Read, std::move(answer.obs), now};
}

StartGate BrowserGate::startGate(double now) const {
  const auto site = markerSite();
  const bool unanswered = context_.state == GateContext::State::NotRead ||
                          (context_.state == GateContext::State::Read && !site);
  if (unanswered && supported_ && holder_ && now - holderSince_ < kWaitWindow) {
    return StartGate::Wait;
  }
  if (!site) return StartGate::IfFresh;
  switch (choice(*site)) {
    case Choice::Record:
      return StartGate::Call;
    case Choice::Never:
      return StartGate::NotCall;
    case Choice::None:
      break;
  }
  switch (catalogKind(*site).value_or(SiteKind::Unknown)) {
    case SiteKind::Call:
      return StartGate::Call;
    case SiteKind::NotCall:
      return StartGate::NotCall;
    default:
      return StartGate::IfFresh;
  }
}

Choice BrowserGate::choice(std::string_view site) const {
  if (const auto it = onceChoices_.find(site); it != onceChoices_.end()) return it->second;
  if (const auto it = choices_.find(site); it != choices_.end()) return it->second;
  return Choice::None;
}

void BrowserGate::store(SiteChoiceMap& map, std::string_view site,
                        Choice choice) {
  if (choice == Choice::None) {
    if (const auto it = map.find(site); it != map.end()) map.erase(it);
  } else {
    map.insert_or_assign(std::string(site), choice);
  }
}

void BrowserGate::setChoice(std::string_view site, Choice c) { store(choices_, site, c); }

void BrowserGate::setOnce(std::string_view site, Choice c) { store(onceChoices_, site, c); }

std::optional<MarkerState> BrowserGate::marker() const {
  const auto site = markerSite();
  if (!site) return std::nullopt;
  return MarkerState{std::string(*site), siteKind(*site, choice(*site))};
}

void BrowserGate::resetCapture() {
  holder_.reset();
  context_ = {};
  holderSince_ = 0.0;
  lastRequest_ = -std::numeric_limits<double>::infinity();
  reads_ = 0;
  ++epoch_;
}

std::optional<std::string_view> BrowserGate::markerSite() const {
  if (context_.state != GateContext::State::Read || !context_.obs) return std::nullopt;
  if (context_.obs->source != TabSource::Marker || !context_.obs->site) return std::nullopt;
  return std::string_view(*context_.obs->site);
}

std::optional<TabSource> BrowserGate::currentSource() const {
  if (context_.state != GateContext::State::Read || !context_.obs) return std::nullopt;
  return context_.obs->source;
}

}  // namespace quorbel::core
