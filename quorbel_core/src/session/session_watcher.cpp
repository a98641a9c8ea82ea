#include "session/session_watcher.h"

#include <type_traits>
#include <utility>

#include "session/same_holder.h"
#include "text.h"

namespace quorbel::core {

SessionWatcher& SessionWatcher::withWindows(double gapGrace, double endGrace) {
  gapGrace_ = gapGrace;
  endGrace_ = endGrace;
  return *this;
}

SessionWatcher::NameFacts SessionWatcher::factsFor(std::string_view name) {
  NameFacts facts;
  facts.lowered = text::toLower(name);
  facts.kind = appKind(name);
  facts.browser = isBrowser(name);
  return facts;
}

WatchEvent SessionWatcher::observe(std::optional<std::string_view> holder, bool rawOutput, double now) {
  // Output seen for one holder says nothing about the next.
  if (holder != lastHolder_) {
    rawSeenAt_ = -std::numeric_limits<double>::infinity();
    lastHolder_ = holder;
    if (holder) current_ = factsFor(*holder);
    // The gate only reacts to a change of holder, and between changes
    // nothing but resetSession (which clears lastHolder_) moves its holder,
    // so an unchanged holder need not be shown to it again.
    gate_.observeHolder(holder, now);
  }
  bool fresh = false;
  if (rawOutput) {
    rawSeenAt_ = now;
    fresh = true;
  } else {
    fresh = now - rawSeenAt_ < kFreshOutputSecs;
  }

  if (std::holds_alternative<state::Idle>(state_)) {
    const bool covered = holder && (onceCovers(current_.lowered) || (current_.browser && gate_.hasOnceChoices()));
    tickIdleTimer(covered, now);
  } else {
    idleSince_.reset();
  }

  bool counts = false;
  if (holder) {
    const Choice c = cachedChoice(*holder, current_);
    counts = c == Choice::Record || (c == Choice::None && current_.kind != AppKind::NotCall);
  }

  SessionState taken = std::exchange(state_, state::Idle{});
  return std::visit(
      [&](auto&& s) -> WatchEvent {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, state::Idle>) {
          return holder ? fromIdle(*holder, fresh, now) : WatchEvent::none();
        } else if constexpr (std::is_same_v<S, state::Recording>) {
          return fromRecording(std::move(s), counts, now);
        } else if constexpr (std::is_same_v<S, state::HolderGone>) {
          return fromHolderGone(std::move(s), counts, now);
        } else {
          return fromDeviceReleased(std::move(s), counts, now);
        }
      },
      taken);
}

bool SessionWatcher::atRest() const {
  return std::holds_alternative<state::Idle>(state_) && !lastHolder_ && onceChoices_.empty() &&
         !gate_.hasOnceChoices();
}

void SessionWatcher::tickIdleTimer(bool covered, double now) {
  if (covered) {
    idleSince_.reset();
    return;
  }
  if (!idleSince_) idleSince_ = now;
  if (now - *idleSince_ >= kOnceChoiceIdleSecs) {
    dropOnceChoices();
    idleSince_.reset();
  }
}

double SessionWatcher::gapGrace(std::string_view sessionHolder) const {
  if (gapGrace_) return *gapGrace_;
  if (cachedChoice(sessionHolder, session_) == Choice::Never) return kOtherGapSecs;
  if (session_.kind == AppKind::Call || session_.kind == AppKind::Messenger) return kCallGapSecs;
  return kOtherGapSecs;
}

WatchEvent SessionWatcher::fromIdle(std::string_view holder, bool fresh, double now) {
  const AppKind k = current_.kind;
  const Choice c = cachedChoice(holder, current_);
  if (c == Choice::Never || (c == Choice::None && k == AppKind::NotCall)) return WatchEvent::none();
  if (k == AppKind::Call) return start(holder, Judge::Plain, now);
  if (k == AppKind::Messenger || c == Choice::Record) {
    return fresh ? start(holder, Judge::Plain, now) : WatchEvent::none();
  }
  // An application outside the catalogue, with no choice.
  if (current_.browser) {
    switch (gate_.startGate(now)) {
      case StartGate::Wait:
      case StartGate::NotCall:
        return WatchEvent::none();
      case StartGate::Call:
        return start(holder, Judge::Plain, now);
      case StartGate::IfFresh:
        break;
    }
  }
  return fresh ? start(holder, Judge::Talk, now) : WatchEvent::none();
}

WatchEvent SessionWatcher::start(std::string_view holder, Judge judge, double now) {
  SessionMeta meta;
  meta.app = std::string(holder);
  meta.judge = judge;
  meta.source = gate_.currentSource();
  if (meta.source == TabSource::Marker) {
    if (std::optional<MarkerState> marker = gate_.marker()) {
      meta.site = std::move(marker->site);
      meta.siteKind = marker->kind;
    }
  }
  meta_ = std::move(meta);
  session_ = current_;
  state_ = state::Recording{now, now, std::string(holder)};
  return WatchEvent::started(std::string(holder));
}

bool SessionWatcher::sameAsSession() const { return sameLoweredHolder(current_.lowered, session_.lowered); }

WatchEvent SessionWatcher::fromRecording(state::Recording s, bool counts, double now) {
  if (!counts) {
    state_ = state::HolderGone{s.startedAt, s.lastSeen, now, std::move(s.holder)};
    return WatchEvent::of(WatchEvent::Kind::HolderLeft);
  }
  if (!sameAsSession()) return end(s.startedAt, s.lastSeen);

  // A browser session learns its site from the first marker reading; the
  // site may settle the judge or show that this is no call at all.
  if (meta_ && meta_->judge != Judge::Plain && !meta_->site) {
    if (std::optional<MarkerState> marker = gate_.marker()) {
      meta_->site = std::move(marker->site);
      meta_->siteKind = marker->kind;
      meta_->source = TabSource::Marker;
      if (marker->kind == SiteKind::Call) meta_->judge = Judge::Plain;
      if (marker->kind == SiteKind::NotCall) {
        meta_->judge = Judge::NotCall;
        return end(s.startedAt, s.lastSeen);
      }
    }
  }
  s.lastSeen = now;
  state_ = std::move(s);
  return WatchEvent::none();
}

WatchEvent SessionWatcher::fromHolderGone(state::HolderGone s, bool counts, double now) {
  if (!counts) {
    if (now - s.goneSince >= gapGrace(s.holder)) {
      state_ = state::DeviceReleased{s.startedAt, s.lastSeen, s.goneSince, std::move(s.holder)};
      return WatchEvent::of(WatchEvent::Kind::ReleaseDevice);
    }
    state_ = std::move(s);
    return WatchEvent::none();
  }
  if (!sameAsSession()) return end(s.startedAt, s.lastSeen);
  state_ = state::Recording{s.startedAt, now, std::move(s.holder)};
  return WatchEvent::of(WatchEvent::Kind::Resumed);
}

bool SessionWatcher::waitForTab(double now) const {
  const GateContext& ctx = gate_.context();
  const bool unread = ctx.state == GateContext::State::NotRead ||
                      (ctx.state == GateContext::State::Read && !gate_.markerSite());
  return unread && gate_.supported() && gate_.holder().has_value() && now - gate_.holderSince() < kTabWaitSecs;
}

WatchEvent SessionWatcher::fromDeviceReleased(state::DeviceReleased s, bool counts, double now) {
  if (!counts) {
    if (now - s.goneSince >= endGrace_) return end(s.startedAt, s.lastSeen);
    state_ = std::move(s);
    return WatchEvent::none();
  }
  if (!sameAsSession()) return end(s.startedAt, s.lastSeen);
  if (meta_ && meta_->site) {
    // A browser came back: make sure it is still on the session's site.
    if (waitForTab(now)) {
      state_ = std::move(s);
      return WatchEvent::none();
    }
    if (std::optional<std::string_view> site = gate_.markerSite(); site && *site != *meta_->site) {
      return end(s.startedAt, s.lastSeen);
    }
  }
  state_ = state::Recording{s.startedAt, now, std::move(s.holder)};
  return WatchEvent::of(WatchEvent::Kind::Resumed);
}

WatchEvent SessionWatcher::end(double startedAt, double lastSeen) {
  dropOnceChoices();
  idleSince_.reset();
  state_ = state::Idle{};
  return WatchEvent::ended(lastSeen - startedAt);
}

void SessionWatcher::resetSession() {
  state_ = state::Idle{};
  meta_.reset();
  rawSeenAt_ = -std::numeric_limits<double>::infinity();
  lastHolder_.reset();
  gate_.resetCapture();
}

}  // namespace quorbel::core
