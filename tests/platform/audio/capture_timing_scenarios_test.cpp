// Random scenarios of a capture's timing, driven in virtual time through
// the same events the PulseAudio backend's callbacks hand it: a stream's
// frames delivered into its feed as they come in, a feed made for
// a microphone or a tapped input (newFeed), one whose stream failed, moved
// or ended let go of (retireFeed), the cycles paced and handed out
// (paceCycles, deliverCycle), the stop (flushHeld), and a capture that
// takes over after a rebuild (startCycles). Each scenario is drawn from a
// seed; a failing one prints its seed and its events, and
// QUORBEL_SCENARIO_SEED=<seed> replays it alone. QUORBEL_SCENARIOS=<n> runs
// n of them instead of CI's share.
//
// Every stream carries a ramp: its frame n is the value n + 1 (a short
// sound's numbers start at a hundred thousand times its own number), so
// each output sample names the input frame it came from. The ramps stay
// under 1.5 million, where a float holds a frame's number to 1/16 of a
// frame. The followers steer by resampling, and their cubic interpolation
// of a straight line is that line: an output sample is the exact place in
// the input it was read from, to within that rounding. So consecutive
// output samples of a stream step by the follower's ratio, exactly one
// where it resamples 1:1 and never further from one than it may steer
// (DriftFollower::maxSteer); a step outside that is a frame left out, or
// one heard twice, or two feeds heard over each other. A sample whose
// neighbours fit neither side (a feed's first or last, read with the
// resampler's look-ahead or history beyond its frames), or a run shorter
// than the resampler's window (what it held when its stream ran dry, read
// out when it is heard again), is a stray: a few are allowed where a feed
// starts or ends or a follower cuts, and where a feed takes over from its
// retired one up to 5 ms of the two over each other: their lines through
// the arrivals may disagree by that much.
//
// What each scenario must show, per stream:
// - every frame delivered to one of its feeds is in the output, once and
//   in order. Left out may be only
//   - what a follower counted as trimmed (a backlog older than the delay,
//     a joiner's stale backlog) or dropped by a realign, in the cycle that
//     did it;
//   - up to one cycle where a feed is first heard: a stream is first heard
//     on a cycle's edge, and may lose what lies before it;
//   - at a stop (also the stop of a rebuild), the flush's margin (the
//     resampler's look-ahead, its steering over what is held) and what a
//     stream holds beyond the one that holds most: up to `tailSeconds`;
// - a silence between its frames, or before its first, is no longer than
//   the frame after it took to be due: its stream's delivery plus the
//   recording's delay (which a source that posts in blocks raises), and a
//   cycle and a half;
// - the microphone and the far side, once both have been heard steadily
//   for `settleSeconds` (since the start, a new feed, a hold-up, a stall, a
//   realign, a rebuild), are heard within 20 ms of each other: what both
//   devices made at one moment is at one place in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio/capture_timing.h"

namespace quorbel::platform {
namespace {

constexpr double rate = 48000;
constexpr std::uint64_t msNanos = 1'000'000;
constexpr std::uint64_t cycleNanos = 20 * msNanos;
constexpr std::uint64_t epoch = 1'000'000'000;  // the monotonic clock at the scenario's start
constexpr double shortBase = 100000;             // a short sound's numbers, per its number
constexpr double tailSeconds = 0.1;
constexpr double startLossFrames = 960 * (1 + DriftFollower::maxSteer);
constexpr double sidesApart = 0.02;
constexpr double settleSeconds = 6.0;
constexpr std::size_t overlapFrames = 240;  // 5 ms

double seconds(std::uint64_t nanos) { return static_cast<double>(nanos - epoch) / 1e9; }
std::uint64_t nanosAt(double s) { return epoch + static_cast<std::uint64_t>(std::llround(s * 1e9)); }

// ---- the scenario ----

// A sound on a device of its own: a microphone, the call's stream played
// to the output, or a short sound played beside it. Its device makes it
// at its own pace; the server hands it to whichever stream of ours
// records it at the moment.
struct SourcePlan {
  std::string name;
  int channel = 0;  // 0 the microphone's buffer, 1 and 2 the tap's left and right
  double numbersFrom = 0;
  double startAt = 0;
  double endAt = 1e9;
  double ppm = 0;
  bool blocks = false;           // posts 2-s blocks, as a timer-driven source
  double firstBacklog = 0;       // what the server kept for its first stream
  std::vector<double> turnovers;  // its stream ends and ours is made again (a move, a microphone remade)
  double turnoverBacklog = 0;    // what the server kept for the stream made after a turnover
  std::vector<std::pair<double, double>> holds;  // it hands nothing over for a while, then all at once
  double gapMs = 10, gapSpreadMs = 0;  // between its deliveries
};

struct Scenario {
  std::uint64_t seed = 0;
  double stopAt = 0;
  std::vector<SourcePlan> sources;
  std::vector<std::pair<double, double>> stalls;  // our own thread stands still
  std::optional<double> rebuildAt;
  double rebuildGap = 0;
  double readyAfter = 0.03;  // a new stream's first delivery after it is made
  // The output's monitor: how far its reported pace is off from when on;
  // when it stands still; when its timing is not known.
  std::vector<std::pair<double, double>> paceSteps;
  std::vector<std::pair<double, double>> standstills;
  std::string describe() const;
};

std::string Scenario::describe() const {
  std::ostringstream s;
  s << "seed " << seed << ", stop at " << stopAt << " s";
  if (rebuildAt) s << ", rebuild at " << *rebuildAt << " s (new capture " << rebuildGap * 1e3 << " ms later)";
  s << ", new streams deliver after " << readyAfter * 1e3 << " ms\n";
  for (const auto& p : sources) {
    s << "  " << p.name << ": " << p.startAt << "–" << std::min(p.endAt, stopAt) << " s, " << p.ppm << " ppm, "
      << (p.blocks ? "2-s blocks" : "deliveries every " + std::to_string(p.gapMs) + " ±" +
                                        std::to_string(p.gapSpreadMs) + " ms");
    if (p.firstBacklog > 0) s << ", first backlog " << p.firstBacklog << " s";
    for (double t : p.turnovers) s << ", stream ends/moves at " << t << " s";
    if (!p.turnovers.empty() && p.turnoverBacklog > 0) s << " (backlog " << p.turnoverBacklog << " s)";
    for (const auto& [at, len] : p.holds) s << ", holds back " << len << " s at " << at << " s";
    s << "\n";
  }
  for (const auto& [at, len] : stalls) s << "  our thread stalls " << len << " s at " << at << " s\n";
  for (const auto& [at, off] : paceSteps) s << "  the monitor reports a pace off by " << off * 100 << " % from " << at << " s\n";
  for (const auto& [at, len] : standstills) s << "  the monitor stands still " << len << " s at " << at << " s\n";
  return s.str();
}

Scenario draw(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); };
  auto chance = [&](double p) { return uniform(0, 1) < p; };
  auto count = [&](int most) { return std::uniform_int_distribution<int>(0, most)(g); };
  Scenario s;
  s.seed = seed;
  s.stopAt = chance(0.15) ? uniform(0.05, 2.0) : uniform(2.0, 24.0);
  s.readyAfter = uniform(0.01, 0.12);
  auto deliveries = [&](SourcePlan& p) {
    if (chance(0.5)) {
      p.gapMs = 10;
      p.gapSpreadMs = uniform(0, 5);
    } else {
      p.gapMs = uniform(5, 40);
      p.gapSpreadMs = uniform(0, p.gapMs);
    }
  };
  if (chance(0.9)) {
    SourcePlan mic{"microphone", 0};
    mic.startAt = chance(0.7) ? 0.0 : uniform(0, 3);
    mic.ppm = uniform(-1000, 1000);
    mic.blocks = chance(0.15);
    deliveries(mic);
    if (chance(0.3)) mic.firstBacklog = uniform(0.05, 1.5);
    for (int i = count(2); i > 0; --i) mic.turnovers.push_back(uniform(0.5, s.stopAt));
    if (chance(0.3)) mic.turnoverBacklog = uniform(0.05, 1.5);
    s.sources.push_back(mic);
  }
  if (chance(0.9)) {
    SourcePlan call{"far side", 1};
    call.startAt = chance(0.6) ? 0.0 : uniform(0, std::min(3.0, s.stopAt));
    call.ppm = uniform(-1000, 1000);
    deliveries(call);
    if (chance(0.2)) call.firstBacklog = uniform(0.05, 0.5);
    for (int i = count(2); i > 0; --i) {
      const double at = uniform(0.3, s.stopAt);
      call.turnovers.push_back(at);
      // A headset that connects and then switches its profile.
      if (chance(0.5)) call.turnovers.push_back(at + 0.35);
    }
    for (int i = count(2); i > 0; --i) call.holds.push_back({uniform(0.5, s.stopAt), uniform(0.1, 1.0)});
    s.sources.push_back(call);
  }
  double shortAt = uniform(0.2, 4.0);
  for (int k = 1, n = count(3); k <= n && shortAt < s.stopAt; ++k) {
    SourcePlan sound{"short sound " + std::to_string(k), 2, k * shortBase};
    const double lives[] = {0.2, 0.5, 1.5};
    sound.startAt = shortAt;
    sound.endAt = shortAt + lives[std::uniform_int_distribution<int>(0, 2)(g)];
    sound.ppm = uniform(-1000, 1000);
    deliveries(sound);
    s.sources.push_back(sound);
    shortAt = sound.endAt + uniform(0.7, 4.0);
  }
  for (int i = count(3); i > 0; --i) s.stalls.push_back({uniform(0.1, s.stopAt), uniform(0.02, 0.8)});
  std::sort(s.stalls.begin(), s.stalls.end());
  if (chance(0.2)) {
    s.rebuildAt = uniform(0.2, s.stopAt);
    s.rebuildGap = uniform(0.005, 0.15);
  }
  for (int i = count(3); i > 0; --i) s.paceSteps.push_back({uniform(0, s.stopAt), uniform(-0.02, 0.02)});
  std::sort(s.paceSteps.begin(), s.paceSteps.end());
  for (int i = count(1); i > 0; --i) s.standstills.push_back({uniform(0, s.stopAt), uniform(0.1, 2.0)});
  for (auto& p : s.sources) std::sort(p.turnovers.begin(), p.turnovers.end());
  return s;
}

// ---- the run ----

// What a source handed over, in one delivery.
struct Delivery {
  double first = 0;  // its first frame's number
  std::size_t frames = 0;
  double at = 0;
  bool firstOfFeed = false;
};

struct SourceRun {
  SourcePlan plan;
  std::uint64_t nextFrame = 0;  // the next frame the server has not handed to us
  CaptureFeed* feed = nullptr;    // the live feed recording it
  bool fresh = false;           // its feed has not delivered yet
  int streams = 0;              // feeds made for it so far
  double readyAt = 0;           // when its feed's stream first delivers
  double backlog = 0;           // what that first delivery brings from before
  double nextDeliveryAt = 0;
  std::size_t nextTurnover = 0;
  std::vector<Delivery> delivered;
  std::vector<double> disturbed;  // when it was made, taken over, held back, realigned
  std::uint64_t trimmed = 0;
  std::uint32_t realigns = 0;

  double rateHere() const { return rate * (1 + plan.ppm / 1e6); }
  double madeAt(double n) const { return plan.startAt + (n + 1) / rateHere(); }
  // Frames its device made by `t`.
  std::uint64_t madeBy(double t) const {
    const double until = std::min(t, plan.endAt);
    if (until <= plan.startAt) return 0;
    return static_cast<std::uint64_t>((until - plan.startAt) * rateHere());
  }
  bool live(double t) const { return t >= plan.startAt && t < plan.endAt; }
};

// One cycle the IO block was handed.
struct Cycle {
  std::size_t first = 0;  // its first frame in the output
  double at = 0;          // that frame's place, seconds from the start
  double pace = 1;
  double delay = 0;  // the recording's, after it
  std::vector<std::uint64_t> trimmed;  // per source, in it
  std::vector<std::uint32_t> realigns;
  bool stop = false;  // one of a stop's last cycles
  // The cycle that carries its counts: itself, or the last of the stop's
  // cycles, handed out at once.
  std::size_t counts = 0;
};

struct Output {
  std::vector<float> channel[3];
  std::vector<Cycle> cycles;

  double placeOf(std::size_t i) const {
    auto it = std::upper_bound(cycles.begin(), cycles.end(), i,
                               [](std::size_t v, const Cycle& c) { return v < c.first; });
    const Cycle& c = *(it - 1);
    return c.at + static_cast<double>(i - c.first) / (rate * c.pace);
  }
  const Cycle& cycleOf(std::size_t i) const {
    auto it = std::upper_bound(cycles.begin(), cycles.end(), i,
                               [](std::size_t v, const Cycle& c) { return v < c.first; });
    return *(it - 1);
  }
};

class Run {
 public:
  explicit Run(const Scenario& s) : s_(s) {
    for (const auto& p : s.sources) {
      SourceRun r;
      r.plan = p;
      sources_.push_back(r);
    }
  }

  Output out;
  std::vector<SourceRun> sources_;
  std::vector<double> globalDisturbed;
  std::vector<std::string> logs;
  // What happened to the feeds, for a failing scenario's report.
  std::vector<std::string> events;

  void go() {
    for (auto& channel : out.channel) channel.reserve(static_cast<std::size_t>((s_.stopAt + 4) * rate));
    startCapture(0.0);
    const auto stopTick = static_cast<std::uint64_t>(std::llround(s_.stopAt * 1000));
    std::optional<double> newCaptureAt;
    bool rebuilt = false;
    for (std::uint64_t tick = 1; tick <= stopTick; ++tick) {
      const std::uint64_t now = epoch + tick * msNanos;
      const double t = seconds(now);
      serverEvents(t);
      if (stalled(t)) continue;
      if (s_.rebuildAt && !rebuilt && t >= *s_.rebuildAt) {
        rebuilt = true;
        stopCapture(now);
        newCaptureAt = t + s_.rebuildGap;
        continue;
      }
      if (!c_) {
        if (newCaptureAt && t >= *newCaptureAt) {
          startCapture(t);
          globalDisturbed.push_back(t);
        }
        continue;
      }
      deliverAll(t);
      if (now >= nextCycle_) {
        if (reconcileDue_) reconcile(t);
        paceCycles(*c_, now, shown(t));
        const bool behind = deliverCycle(*c_, now);
        noteCycle();
        nextCycle_ = now + (behind ? msNanos : cycleNanos);
      }
    }
    if (c_) stopCapture(nanosAt(s_.stopAt));
  }

 private:
  const Scenario& s_;
  std::vector<std::unique_ptr<CaptureTiming>> captures_;
  CaptureTiming* c_ = nullptr;
  std::uint64_t nextCycle_ = 0;
  std::size_t noted_ = 0;  // cycles whose counts are in
  bool reconcileDue_ = false;
  std::map<const CaptureFeed*, int> owner_;
  std::map<const CaptureFeed*, std::pair<std::uint64_t, std::uint32_t>> seen_;
  std::vector<float> data_;
  std::uint32_t nextSinkInput_ = 1;
  std::map<int, std::uint32_t> sinkInputOf_;

  bool stalled(double t) const {
    for (const auto& [at, len] : s_.stalls) {
      if (t >= at && t < at + len) return true;
    }
    return false;
  }

  // The monitor's time: it runs at its pace, off as the scenario says,
  // stands still, and is not known for a while after a rebuild.
  std::optional<double> shown(double t) const {
    double shownAt = 10.0;
    double from = 0.0;
    double off = 0.0;
    auto advance = [&](double to) {
      double still = 0;
      for (const auto& [at, len] : s_.standstills) {
        still += std::max(0.0, std::min(to, at + len) - std::max(from, at));
      }
      shownAt += (to - from - still) * (1 + off);
      from = to;
    };
    for (const auto& [at, step] : s_.paceSteps) {
      if (at >= t) break;
      advance(at);
      off = step;
    }
    advance(t);
    return shownAt;
  }

  void startCapture(double t) {
    const HeldPlaced before = held_;
    captures_.push_back(std::make_unique<CaptureTiming>());
    c_ = captures_.back().get();
    c_->log = [this](const std::string& line) { logs.push_back(line); };
    c_->rate = rate;
    c_->hasTap = true;
    c_->micBuffers = 1;
    startCycles(*c_, nanosAt(t), before.until, before.delay);
    c_->block = std::make_shared<AudioDeviceIOBlock>(
        [this](const AudioTimeStamp&, const AudioBufferList& list, const AudioTimeStamp& inputTime) {
          const std::size_t frames = list.buffers[0].dataByteSize / sizeof(float);
          Cycle cycle;
          cycle.first = out.channel[0].size();
          cycle.at = seconds(inputTime.hostTime);
          cycle.pace = c_->outputPace;
          out.cycles.push_back(cycle);
          const auto* mic = static_cast<const float*>(list.buffers[0].data);
          const auto* tap = static_cast<const float*>(list.buffers[1].data);
          out.channel[0].insert(out.channel[0].end(), mic, mic + frames);
          for (std::size_t i = 0; i < frames; ++i) {
            out.channel[1].push_back(tap[2 * i]);
            out.channel[2].push_back(tap[2 * i + 1]);
          }
        });
    c_->mics.push_back(nullptr);
    nextCycle_ = nanosAt(t) + cycleNanos;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      SourceRun& r = sources_[i];
      r.feed = nullptr;
      if (r.plan.channel == 0 || r.live(t)) makeFeed(i, t);
    }
  }

  void stopCapture(std::uint64_t now) {
    for (const auto& r : sources_) {
      if (r.feed != nullptr) event(seconds(now), r, "stop", r.feed);
    }
    const std::size_t before = out.cycles.size();
    held_ = flushHeld(*c_, now);
    noteCycle();
    for (std::size_t k = before; k < out.cycles.size(); ++k) out.cycles[k].stop = true;
    for (auto& r : sources_) r.feed = nullptr;
    c_ = nullptr;
  }

  void event(double t, const SourceRun& r, const std::string& what, const CaptureFeed* feed) {
    std::ostringstream line;
    line << t << " s, " << r.plan.name << ": " << what;
    if (feed != nullptr) {
      const DriftFollower& f = feed->follower;
      line << " (" << (f.primed() ? "heard" : f.heard() ? "heard, run dry" : "not heard") << (f.joined() ? ", joined" : "")
           << ", holds " << f.keptFrames() << " frames, trimmed " << f.trimmedFrames() << ", realigns "
           << f.realigns() << ", delay " << f.delaySeconds() * 1e3 << "/" << f.target() * 1e3 << " ms)";
    }
    events.push_back(line.str());
  }

  // Our side of a stream made: a microphone's when the capture starts or
  // its source is back, an input's when the server lists it.
  void makeFeed(std::size_t i, double t) {
    SourceRun& r = sources_[i];
    const bool mic = r.plan.channel == 0;
    if (!mic && !sinkInputOf_.contains(static_cast<int>(i))) sinkInputOf_[static_cast<int>(i)] = nextSinkInput_++;
    std::unique_ptr<CaptureFeed> feed = newFeed(*c_, mic ? 1 : 2, mic ? kNoSinkInput : sinkInputOf_[static_cast<int>(i)],
                                              mic ? 0 : c_->mics.size());
    owner_[feed.get()] = static_cast<int>(i);
    seen_.erase(feed.get());
    r.feed = feed.get();
    event(t, r, "feed made", r.feed);
    r.fresh = true;
    r.readyAt = t + s_.readyAfter;
    // What the server kept for it: a new stream's, a stream made again
    // after a turnover; none for one a rebuild made.
    r.backlog = captures_.size() > 1 ? 0.0 : r.streams == 0 ? r.plan.firstBacklog : r.plan.turnoverBacklog;
    ++r.streams;
    r.nextDeliveryAt = r.readyAt;
    r.disturbed.push_back(r.readyAt);
    if (mic) {
      c_->mics[0] = std::move(feed);
    } else {
      c_->taps[feed->sinkInput] = std::move(feed);
    }
  }

  // The server's side: a stream of ours fails when its input moves or
  // ends, or its microphone goes; we hear of it on our own thread.
  void serverEvents(double t) {
    for (auto& r : sources_) {
      const bool turnover = r.nextTurnover < r.plan.turnovers.size() && t >= r.plan.turnovers[r.nextTurnover];
      const bool gone = r.feed != nullptr && t >= r.plan.endAt;
      if (turnover) ++r.nextTurnover;
      if ((turnover || gone) && r.feed != nullptr && !r.feed->failed) {
        r.feed->failed = true;
        reconcileDue_ = true;
      }
    }
  }

  // What reconcile does with the server's word: a failed feed goes, and
  // one is made anew for what is still there.
  void reconcile(double t) {
    reconcileDue_ = false;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      SourceRun& r = sources_[i];
      const bool mic = r.plan.channel == 0;
      if (r.feed != nullptr && r.feed->failed) {
        event(t, r, "feed retired", r.feed);
        if (mic) {
          retireFeed(*c_, std::move(c_->mics[0]), 0);
        } else {
          const std::uint32_t input = r.feed->sinkInput;
          retireFeed(*c_, std::move(c_->taps[input]), c_->mics.size());
          c_->taps.erase(input);
        }
        r.feed = nullptr;
      }
      // A microphone whose source is back, an input moved or begun.
      if (r.feed == nullptr && (mic || r.live(t))) makeFeed(i, t);
    }
  }

  void deliverAll(double t) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      SourceRun& r = sources_[i];
      // A new sink input: the server's event makes its feed.
      if (r.plan.channel != 0 && r.feed == nullptr && r.live(t)) reconcileDue_ = true;
      if (r.feed == nullptr || r.feed->failed || t < r.nextDeliveryAt) continue;
      bool holding = false;
      for (const auto& [at, len] : r.plan.holds) holding = holding || (t >= at && t < at + len);
      if (holding) continue;
      const std::uint64_t made = r.madeBy(t);
      if (r.fresh) {
        // What the device made before its stream was there is what the
        // server kept for it, or nothing.
        const std::uint64_t before = r.madeBy(r.readyAt);
        const auto kept = static_cast<std::uint64_t>(r.backlog * r.rateHere());
        r.nextFrame = std::max(r.nextFrame, before > kept ? before - kept : 0);
      }
      if (r.plan.blocks) {
        const auto block = static_cast<std::uint64_t>(2.0 * r.rateHere());
        if (made < r.nextFrame + block && r.madeBy(1e9) > made) {
          r.nextDeliveryAt = t + 0.001;
          continue;
        }
      }
      push(r, made, t);
      std::mt19937_64 jitter(static_cast<std::uint64_t>(t * 1000) * 7919 + r.nextFrame);
      r.nextDeliveryAt =
          t + std::max(0.001, (r.plan.gapMs + std::uniform_real_distribution<double>(-1, 1)(jitter) * r.plan.gapSpreadMs) / 1000);
    }
  }

  void push(SourceRun& r, std::uint64_t made, double t) {
    if (made <= r.nextFrame) return;
    const std::size_t frames = made - r.nextFrame;
    const std::size_t ch = r.feed->follower.channels();
    data_.assign(frames * ch, 0.0f);
    const std::size_t side = r.plan.channel == 2 ? 1 : 0;
    for (std::size_t k = 0; k < frames; ++k) {
      data_[k * ch + (ch == 1 ? 0 : side)] =
          static_cast<float>(r.plan.numbersFrom + static_cast<double>(r.nextFrame + k) + 1);
    }
    if (!r.plan.blocks && !r.delivered.empty() && r.delivered.back().at < t - 0.3) r.disturbed.push_back(t);
    // On the monotonic clock, as the cycles' times are.
    delivered(*r.feed, data_.data(), frames, t + static_cast<double>(epoch) / 1e9);
    r.delivered.push_back({static_cast<double>(r.nextFrame), frames, t, r.fresh});
    r.fresh = false;
    r.nextFrame = made;
  }

  // What the followers counted in the cycles just handed out.
  void noteCycle() {
    std::vector<std::uint64_t> trimmed(sources_.size(), 0);
    std::vector<std::uint32_t> realigns(sources_.size(), 0);
    double delay = 0;
    std::map<const CaptureFeed*, int> alive;
    auto visit = [&](const CaptureFeed* feed) {
      if (feed == nullptr) return;
      const auto i = static_cast<std::size_t>(owner_.at(feed));
      alive[feed] = static_cast<int>(i);
      auto& last = seen_[feed];
      trimmed[i] += feed->follower.trimmedFrames() - last.first;
      realigns[i] += feed->follower.realigns() - last.second;
      last = {feed->follower.trimmedFrames(), feed->follower.realigns()};
      delay = std::max(delay, feed->follower.target());
    };
    for (const auto& mic : c_->mics) visit(mic.get());
    for (const auto& [input, feed] : c_->taps) visit(feed.get());
    for (const auto& retired : c_->retiring) visit(retired.feed.get());
    for (auto it = seen_.begin(); it != seen_.end();) it = alive.contains(it->first) ? std::next(it) : seen_.erase(it);
    if (out.cycles.size() == noted_) return;
    for (std::size_t k = noted_; k < out.cycles.size(); ++k) {
      out.cycles[k].delay = delay;
      out.cycles[k].counts = out.cycles.size() - 1;
    }
    noted_ = out.cycles.size();
    Cycle& last = out.cycles.back();
    last.trimmed = trimmed;
    last.realigns = realigns;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      sources_[i].trimmed += trimmed[i];
      sources_[i].realigns += realigns[i];
      if (realigns[i] > 0) sources_[i].disturbed.push_back(last.at);
      if (realigns[i] > 0) event(last.at, sources_[i], "realigned", nullptr);
      if (trimmed[i] > 0) event(last.at, sources_[i], std::to_string(trimmed[i]) + " frames trimmed", nullptr);
    }
  }

  HeldPlaced held_;
};

// ---- the checks ----

struct Heard {
  std::size_t at;  // in the output
  double frame;    // the source's frame number
};

// The source's frames in the output, in output order.
std::vector<Heard> heardOf(const Output& out, const SourceRun& r) {
  std::vector<Heard> heard;
  const std::vector<float>& ch = out.channel[r.plan.channel];
  heard.reserve(r.plan.channel == 2 ? static_cast<std::size_t>(4 * rate) : ch.size());
  for (std::size_t i = 0; i < ch.size(); ++i) {
    if (ch[i] == 0.0f) continue;
    const double n = static_cast<double>(ch[i]) - 1 - r.plan.numbersFrom;
    if (r.plan.channel == 2 && (n < -2 || n >= shortBase - 2)) continue;
    heard.push_back({i, n});
  }
  return heard;
}

// How many frames delivered have numbers within [from, to].
double deliveredWithin(const SourceRun& r, double from, double to) {
  double n = 0;
  for (const auto& d : r.delivered) {
    const double lo = std::max(from, d.first);
    const double hi = std::min(to, d.first + static_cast<double>(d.frames) - 1);
    if (hi >= lo) n += std::floor(hi) - std::ceil(lo) + 1;
  }
  return n;
}

const Delivery* deliveryOf(const SourceRun& r, double n) {
  for (const auto& d : r.delivered) {
    if (n >= d.first - 0.5 && n < d.first + static_cast<double>(d.frames) + 0.5) return &d;
  }
  return nullptr;
}

// Where each stream is heard: its runs of frames, for a failing
// scenario's report.
std::vector<std::string> runsOf(const Output& out, const SourceRun& r) {
  std::vector<std::string> runs;
  const std::vector<Heard> heard = heardOf(out, r);
  std::size_t from = 0;
  for (std::size_t k = 1; k <= heard.size(); ++k) {
    if (k < heard.size() && heard[k].at == heard[k - 1].at + 1 &&
        std::abs(heard[k].frame - heard[k - 1].frame - 1) < DriftFollower::maxSteer + 0.2) {
      continue;
    }
    std::ostringstream line;
    line << r.plan.name << " heard " << out.placeOf(heard[from].at) << "–" << out.placeOf(heard[k - 1].at)
         << " s: frames " << heard[from].frame << "–" << heard[k - 1].frame;
    runs.push_back(line.str());
    from = k;
  }
  return runs;
}

// Returns for how many cycles the sides were compared.
std::size_t check(const Scenario& s, const Run& run, std::vector<std::string>& faults) {
  const Output& out = run.out;
  auto fault = [&](const SourceRun& r, double at, const std::string& what) {
    std::ostringstream line;
    line << r.plan.name << " at " << at << " s: " << what;
    faults.push_back(line.str());
  };
  std::map<std::size_t, double> lags[2];  // per cycle, the microphone's and the far side's
  for (const SourceRun& r : run.sources_) {
    const std::vector<Heard> heard = heardOf(out, r);
    std::uint64_t deliveredFrames = 0;
    for (const auto& d : r.delivered) deliveredFrames += d.frames;
    if (heard.empty()) {
      if (static_cast<double>(deliveredFrames) > tailSeconds * rate + startLossFrames) {
        fault(r, 0, "never heard, " + std::to_string(deliveredFrames) + " frames delivered");
      }
      continue;
    }
    auto fits = [&](const Heard& a, const Heard& b) {
      const double slack = DriftFollower::maxSteer + 1e-7 * (r.plan.numbersFrom + std::max(a.frame, b.frame)) + 0.01;
      return b.at == a.at + 1 && std::abs(b.frame - a.frame - 1) <= slack;
    };
    std::vector<Heard> steady;
    steady.reserve(heard.size());
    std::size_t strays = 0;
    // A run shorter than the resampler's window is what it held when the
    // stream ran dry, read out when it is heard again: strays too.
    for (std::size_t from = 0; from < heard.size();) {
      std::size_t to = from + 1;
      while (to < heard.size() && fits(heard[to - 1], heard[to])) ++to;
      if (to - from > 4) {
        steady.insert(steady.end(), heard.begin() + static_cast<std::ptrdiff_t>(from),
                      heard.begin() + static_cast<std::ptrdiff_t>(to));
      } else {
        strays += to - from;
      }
      from = to;
    }
    // Each place a feed starts or ends, or a follower cuts, may leave one
    // or two; and where a feed takes over from its retired one, their two
    // lines through the arrivals may disagree by a few milliseconds, heard
    // over each other (or as a skip, below).
    const std::size_t turnovers = r.plan.turnovers.size() + (s.rebuildAt ? 1 : 0);
    const std::size_t strayRoom = 4 * (3 + turnovers + r.realigns) + turnovers * overlapFrames;
    if (strays > strayRoom) fault(r, 0, std::to_string(strays) + " samples out of any progression");
    if (steady.empty()) continue;
    // Where each run of its frames starts: heard no later than its
    // delivery and the delay after.
    auto checkStart = [&](const Heard& h) {
      const Delivery* d = deliveryOf(r, h.frame);
      const double place = out.placeOf(h.at);
      if (d == nullptr) {
        fault(r, place, "frame " + std::to_string(h.frame) + " heard, never delivered");
        return;
      }
      const double due = d->at + out.cycleOf(h.at).delay + 0.03;
      if (place > due + 1e-6) {
        fault(r, place, "frame " + std::to_string(h.frame) + " heard " +
                            std::to_string(static_cast<int>((place - due + 0.03) * 1e3)) +
                            " ms later than its delivery and the delay of " +
                            std::to_string(static_cast<int>(out.cycleOf(h.at).delay * 1e3)) + " ms");
      }
    };
    // Frames left out before the first heard, between runs, at the end.
    auto leftOut = [&](double from, double to, std::size_t after, std::size_t at, bool start) {
      const double missing = deliveredWithin(r, from, to);
      if (missing <= 2) return;
      const Cycle& cycle = out.cycleOf(at);
      double counted = 0;
      const auto source = static_cast<std::size_t>(&r - run.sources_.data());
      // Counted in this cycle or the one before; those of a stop's cycles
      // are counted once for them all.
      const Cycle& before = &cycle == &out.cycles.front() ? cycle : *(&cycle - 1);
      const std::set<std::size_t> carriers = {cycle.counts, before.counts};
      for (std::size_t carrier : carriers) {
        const Cycle* k = &out.cycles[carrier];
        if (!k->trimmed.empty()) counted += static_cast<double>(k->trimmed[source]);
        if (!k->realigns.empty() && k->realigns[source] > 0) return;
      }
      double room = counted + 4;
      if (start) room += startLossFrames;
      // A stop's last cycles, before a rebuild's first.
      if (std::any_of(&out.cycleOf(after), &cycle + 1, [](const Cycle& k) { return k.stop; })) {
        room += tailSeconds * rate;
      }
      if (missing > room) {
        std::ostringstream what;
        what << missing << " frames delivered (" << from << "–" << to << ") left out";
        if (counted > 0) what << ", " << counted << " counted as trimmed";
        fault(r, out.placeOf(at), what.str());
      }
    };
    leftOut(-1, steady.front().frame - 1.5, steady.front().at, steady.front().at, true);
    checkStart(steady.front());
    for (std::size_t k = 1; k < steady.size(); ++k) {
      const Heard& a = steady[k - 1];
      const Heard& b = steady[k];
      if (fits(a, b)) continue;
      if (b.frame <= a.frame + 0.5) {
        std::ostringstream what;
        what << "frames " << b.frame << "–" << a.frame << " heard again (or over another feed)";
        fault(r, out.placeOf(b.at), what.str());
        continue;
      }
      const Delivery* d = deliveryOf(r, b.frame);
      const bool feedStarts = (d != nullptr && d->firstOfFeed) ||
                              std::any_of(r.delivered.begin(), r.delivered.end(), [&](const Delivery& e) {
                                return e.firstOfFeed && e.first >= a.frame && e.first <= b.frame;
                              });
      leftOut(a.frame + 1.5, b.frame - 1.5, a.at, b.at, feedStarts);
      if (b.at > a.at + 1) checkStart(b);
    }
    // At the stop, what it held: all but the flush's margin.
    const SourceRun& rr = r;
    if (!rr.delivered.empty()) {
      const double lastSent = rr.delivered.back().first + static_cast<double>(rr.delivered.back().frames) - 1;
      const double missing = deliveredWithin(rr, steady.back().frame + 1.5, lastSent);
      if (missing > tailSeconds * rate) {
        fault(r, out.placeOf(steady.back().at),
              std::to_string(static_cast<int>(missing)) + " frames delivered before the stop left out");
      }
    }
    // Lags, for the sides.
    if (r.plan.channel < 2) {
      std::size_t cycle = 0;
      for (const Heard& h : steady) {
        if (h.at < out.cycles[cycle].first) continue;
        while (cycle + 1 < out.cycles.size() && out.cycles[cycle + 1].first <= h.at) ++cycle;
        const Cycle& k = out.cycles[cycle];
        const double place = k.at + static_cast<double>(h.at - k.first) / (rate * k.pace);
        // One frame a cycle says where the side is.
        if (cycle + 1 < out.cycles.size()) {
          ++cycle;
        } else if (lags[r.plan.channel].contains(cycle)) {
          break;
        }
        bool settled = place >= settleSeconds;
        for (double t : r.disturbed) settled = settled && (place < t || place - t >= settleSeconds);
        for (double t : run.globalDisturbed) settled = settled && (place < t || place - t >= settleSeconds);
        for (const auto& [at, len] : s.stalls) settled = settled && (place < at || place - at - len >= settleSeconds);
        if (settled) lags[r.plan.channel][static_cast<std::size_t>(&k - out.cycles.data())] = place - r.madeAt(h.frame);
      }
    }
  }
  std::size_t compared = 0;
  for (const auto& [cycle, micLag] : lags[0]) {
    auto far = lags[1].find(cycle);
    if (far == lags[1].end()) continue;
    ++compared;
    if (std::abs(micLag - far->second) > sidesApart) {
      std::ostringstream what;
      what << "the sides " << (far->second - micLag) * 1e3 << " ms apart (far side behind by that)";
      faults.push_back("at " + std::to_string(out.cycles[cycle].at) + " s: " + what.str());
      break;
    }
  }
  return compared;
}

struct Outcome {
  Scenario scenario;
  std::vector<std::string> faults;
  std::vector<std::string> events;  // the feeds', then where each stream is heard
  std::size_t sidesCompared = 0;    // cycles
};

Outcome runScenario(std::uint64_t seed) {
  Outcome o;
  o.scenario = draw(seed);
  Run run(o.scenario);
  run.go();
  o.sidesCompared = check(o.scenario, run, o.faults);
  if (o.faults.empty()) return o;
  o.events = run.events;
  for (const auto& line : run.logs) o.events.push_back("log: " + line);
  for (const SourceRun& r : run.sources_) {
    for (auto& line : runsOf(run.out, r)) o.events.push_back(std::move(line));
  }
  return o;
}

std::optional<std::uint64_t> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

// CI's share, measured on the sanitizer build to stay within a minute.
constexpr std::uint64_t ciScenarios = 40;

TEST(CaptureTimingScenarios, EveryFrameDeliveredIsHeardOnceInItsPlace) {
  std::vector<std::uint64_t> seeds;
  const std::optional<std::uint64_t> replay = envNumber("QUORBEL_SCENARIO_SEED");
  if (replay) {
    seeds.push_back(*replay);
  } else {
    const std::uint64_t n = envNumber("QUORBEL_SCENARIOS").value_or(ciScenarios);
    for (std::uint64_t k = 1; k <= n; ++k) seeds.push_back(k);
  }
  std::size_t failed = 0;
  std::size_t sidesCompared = 0;
  for (const std::uint64_t seed : seeds) {
    const Outcome o = runScenario(seed);
    sidesCompared += o.sidesCompared;
    if (o.faults.empty()) continue;
    ++failed;
    std::ostringstream text;
    text << o.scenario.describe();
    for (std::size_t k = 0; k < o.faults.size() && k < 8; ++k) text << "  fault: " << o.faults[k] << "\n";
    if (o.faults.size() > 8) text << "  … " << o.faults.size() - 8 << " more\n";
    // Replayed alone, it tells all it did.
    if (replay) {
      for (const auto& line : o.events) text << "    " << line << "\n";
    }
    text << "  replay: QUORBEL_SCENARIO_SEED=" << seed;
    ADD_FAILURE() << text.str();
  }
  EXPECT_EQ(failed, 0u) << "of " << seeds.size() << " scenarios";
  // The sides are compared only once settled: some scenarios must be.
  if (!replay) {
    EXPECT_GT(sidesCompared, 1000u);
  }
  std::cout << seeds.size() << " scenarios, the sides compared in " << sidesCompared << " cycles\n";
}

// Seeds beyond CI's share where the sides, settled, came 20 to 22 ms
// apart: a stream made anew while the cycles ran off the system's clock
// fell behind the side heard while its pace slewed up from 1.
TEST(CaptureTimingScenarios, TheSidesStayWithin20msAlsoInTheseSeeds) {
  for (const std::uint64_t seed : {239u, 323u, 763u, 776u, 884u}) {
    const Outcome o = runScenario(seed);
    for (const auto& fault : o.faults) ADD_FAILURE() << "seed " << seed << ": " << fault;
  }
}

}  // namespace
}  // namespace quorbel::platform
