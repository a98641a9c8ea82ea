// Random calls driven through the capture's timing in virtual time, each
// from one seed: a microphone and a far side (and now and then a short
// sound beside it) delivered in random sizes and gaps, stalls of our own
// process, backlogs, moves, a stop at any moment, rebuilds, an output
// clock off by up to 2 % with steps and standstills. Every stream plays a
// ramp, so each sample recorded names the frame it came from, and every
// scenario must show each frame delivered recorded once and in order,
// nothing dropped but what the timing counts as dropped, no silence where
// a side had sound to give, and the two sides together.
//
// QUORBEL_TIMING_SEED=<n> replays one scenario; QUORBEL_TIMING_SCENARIOS=<n>
// runs that many, from seed QUORBEL_TIMING_FROM on (CI runs a share that
// stays within its minute; a build without sanitizers runs thousands).
#include "platform/audio/capture_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quorbel::platform {
namespace {

constexpr double rate = 48000;
constexpr std::uint64_t ms = 1'000'000;  // nanoseconds

double sec(std::uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// One side's source: frames made on a device clock of its own, each the ramp
// value of its number (1 on), handed over in deliveries; frames made while
// it has no stream (a move's remake) the server never delivers.
struct Source {
  std::size_t buffer = 0;
  std::size_t channel = 0;  // in its buffer
  std::size_t channels = 1;
  std::uint64_t base = 0;  // its ramp's first value less one
  double ppm = 0;
  std::uint64_t begins = 0, ends = UINT64_MAX;  // nanoseconds
  // Deliveries every gapMin..gapMax ms, or blocks of blockMs.
  int gapMin = 5, gapMax = 30;
  int blockMs = 0;
  std::uint64_t backlogFrames = 0;  // made before it begins, handed over first

  std::uint64_t made = 0;       // frames made so far
  std::uint64_t handed = 0;     // frames delivered or lost so far
  std::uint64_t nextAt = 0;
  CaptureTiming::FeedID feed = 0;
  bool started = false;
  // What reached the timing: [from, to) ranges of frame numbers, and when.
  struct Range {
    std::uint64_t from, to;
    std::uint64_t at;
  };
  std::vector<Range> delivered;
};

// One side as recorded, a value per frame of the recording.
struct Recorded {
  std::vector<float> value;
};

struct Scenario {
  std::uint64_t seed;
  std::mt19937_64 random;
  std::ostringstream story;  // what happened, for a failing scenario
  double seconds = 0;

  explicit Scenario(std::uint64_t s) : seed(s), random(s) {}
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); }
  int between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(random); }
  bool chance(double p) { return uniform(0, 1) < p; }
};

// The output device's clock as the server reports it: off by up to 2 %,
// stepping now and then, standing still for a moment now and then, while
// the devices themselves keep their own pace.
struct OutputClock {
  struct Piece {
    std::uint64_t from;
    double pace;
  };
  std::vector<Piece> pieces;
  double at(std::uint64_t t) const {
    double device = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::uint64_t end = i + 1 < pieces.size() ? pieces[i + 1].from : UINT64_MAX;
      if (t <= pieces[i].from) break;
      device += sec(std::min(t, end) - pieces[i].from) * pieces[i].pace;
    }
    return device;
  }
};

struct Faults {
  std::vector<std::string> found;
  void add(const std::string& what) {
    if (found.size() < 8) found.push_back(what);
  }
};

class Call {
 public:
  // With `restarts`, the audio server goes away mid-call once, and comes
  // back: streams made anew on it bring their first frames late.
  explicit Call(Scenario& s, bool restarts = false) : s_(s), restarts_(restarts) {}

  Faults play();

 private:
  void makeWorld();
  void startCapture(std::uint64_t now, std::uint64_t startAt, double delay);
  void produce(Source& src, std::uint64_t now);
  void cycle(std::uint64_t now);
  void check(Faults& faults);
  void checkRestart(Faults& faults);

  Scenario& s_;
  bool restarts_;
  // The server's restart: gone at `goneAt`, back at `backAt`, each
  // source's stream bringing its first frames this late after that.
  std::uint64_t goneAt_ = UINT64_MAX, backAt_ = UINT64_MAX;
  std::vector<std::uint64_t> firstLate_;
  double restartDelay_ = 0;  // the delay the capture after it took over
  OutputClock clock_;
  std::vector<Source> sources_;
  std::unique_ptr<CaptureTiming> timing_;
  std::vector<Recorded> sides_;  // by source
  std::vector<double> at_;       // each recorded frame's place on the monotonic clock
  std::vector<float> data_;
  std::vector<std::uint64_t> droppedBefore_;  // by buffer, of captures gone
  std::vector<std::uint64_t> dropped_;
  std::uint32_t realigns_ = 0;
  std::uint64_t trimmed_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stalls_;
  std::vector<std::uint64_t> moves_;  // of source 1, when
  std::vector<std::uint64_t> rebuilds_;
  std::uint64_t stopAt_ = 0;
  std::uint64_t stoppedAt_ = 0;
  CaptureTiming::Emit emit_;
};

void Call::makeWorld() {
  s_.seconds = s_.uniform(30, 90);
  const auto end = static_cast<std::uint64_t>(s_.seconds * 1e9);
  // The output's clock.
  const double off = s_.chance(0.5) ? s_.uniform(-0.02, 0.02) : s_.uniform(-0.002, 0.002);
  clock_.pieces.push_back({0, 1 + off});
  for (int i = s_.between(0, 3); i > 0; --i) {
    const auto at = static_cast<std::uint64_t>(s_.uniform(2, s_.seconds) * 1e9);
    if (s_.chance(0.3)) {
      clock_.pieces.push_back({at, 0.0});
      clock_.pieces.push_back({at + static_cast<std::uint64_t>(s_.uniform(0.1, 1.0) * 1e9), 1 + off});
    } else {
      clock_.pieces.push_back({at, 1 + s_.uniform(-0.02, 0.02)});
    }
  }
  std::sort(clock_.pieces.begin(), clock_.pieces.end(), [](auto& a, auto& b) { return a.from < b.from; });
  s_.story << "output off " << off * 1e6 << " ppm";
  for (std::size_t i = 1; i < clock_.pieces.size(); ++i) {
    s_.story << ", " << clock_.pieces[i].pace << " from " << sec(clock_.pieces[i].from);
  }
  s_.story << "; ";

  Source mic;
  mic.buffer = 0;
  mic.ppm = s_.uniform(-1000, 1000);
  mic.gapMin = s_.between(1, 10);
  mic.gapMax = mic.gapMin + s_.between(0, 40);
  if (s_.chance(0.15)) mic.blockMs = s_.between(1000, 2000);
  if (s_.chance(0.3)) mic.backlogFrames = static_cast<std::uint64_t>(s_.uniform(0.05, 1.5) * rate);
  mic.begins = s_.chance(0.2) ? static_cast<std::uint64_t>(s_.uniform(0, 0.5 * s_.seconds) * 1e9) : 0;
  Source far;
  far.buffer = 1;
  far.channels = 2;
  far.ppm = s_.uniform(-1000, 1000);
  far.gapMin = s_.between(1, 10);
  far.gapMax = far.gapMin + s_.between(0, 40);
  far.begins = s_.chance(0.3) ? static_cast<std::uint64_t>(s_.uniform(0, s_.seconds) * 1e9) : 0;
  s_.story << "mic " << mic.ppm << " ppm gaps " << mic.gapMin << '-' << mic.gapMax << " blocks "
           << mic.blockMs << " backlog " << mic.backlogFrames << " from " << sec(mic.begins)
           << "; far gaps " << far.gapMin << '-' << far.gapMax << " from " << sec(far.begins) << "; ";
  sources_ = {mic, far};
  // Short sounds beside the far side, one after another.
  if (s_.chance(0.4)) {
    double t = s_.uniform(1, s_.seconds);
    for (int i = s_.between(1, 4); i > 0 && t < s_.seconds; --i) {
      Source sound = far;
      sound.channel = 1;
      sound.base = 200'000 * sources_.size();
      sound.begins = static_cast<std::uint64_t>(t * 1e9);
      const double lives = s_.chance(0.5) ? s_.uniform(0.05, 0.5) : s_.uniform(0.5, 3);
      sound.ends = sound.begins + static_cast<std::uint64_t>(lives * 1e9);
      s_.story << "sound at " << t << " for " << lives << "; ";
      sources_.push_back(sound);
      t += lives + s_.uniform(0.2, 5);
    }
  }
  // Moves of the far side: once, or several in quick succession.
  for (int i = s_.chance(0.5) ? s_.between(1, 4) : 0; i > 0; --i) {
    double t = s_.uniform(1, s_.seconds);
    for (int j = s_.chance(0.5) ? s_.between(1, 3) : 1; j > 0; --j) {
      moves_.push_back(static_cast<std::uint64_t>(t * 1e9));
      t += s_.uniform(0.05, 0.6);
    }
  }
  std::sort(moves_.begin(), moves_.end());
  for (auto m : moves_) s_.story << "move at " << sec(m) << "; ";
  // Stalls of our own process.
  for (int i = s_.chance(0.5) ? s_.between(1, 3) : 0; i > 0; --i) {
    const auto at = static_cast<std::uint64_t>(s_.uniform(1, s_.seconds) * 1e9);
    const auto length = static_cast<std::uint64_t>((s_.chance(0.7) ? s_.uniform(0.02, 0.2) : s_.uniform(0.2, 1.0)) * 1e9);
    stalls_.push_back({at, at + length});
    s_.story << "stall at " << sec(at) << " for " << sec(length) << "; ";
  }
  if (s_.chance(0.2)) {
    rebuilds_.push_back(static_cast<std::uint64_t>(s_.uniform(2, s_.seconds) * 1e9));
    s_.story << "rebuild at " << sec(rebuilds_.back()) << "; ";
  }
  stopAt_ = end;
  if (restarts_) {
    // Drawn last, so that a seed's call is the same with or without it.
    goneAt_ = static_cast<std::uint64_t>(s_.uniform(3, s_.seconds - 5) * 1e9);
    backAt_ = goneAt_ + static_cast<std::uint64_t>(s_.uniform(0.3, 1.0) * 1e9);
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      firstLate_.push_back(static_cast<std::uint64_t>(s_.uniform(0, 1.8) * 1e9));
    }
    // A rebuild of the capture near it would be one of the restart's own.
    std::erase_if(rebuilds_, [&](std::uint64_t r) { return r + 500 * ms >= goneAt_ && r <= backAt_ + 3000 * ms; });
    s_.story << "server gone at " << sec(goneAt_) << ", back at " << sec(backAt_) << ", first frames "
             << sec(firstLate_[0]) << " and " << sec(firstLate_[1]) << " s late; ";
  }
  s_.story << "stop at " << s_.seconds;
}

void Call::startCapture(std::uint64_t now, std::uint64_t startAt, double delay) {
  timing_ = std::make_unique<CaptureTiming>(rate, 1, true, startAt, delay);
  for (auto& src : sources_) src.feed = 0;
  (void)now;
}

// Makes what `src` made until `now` and hands over what a delivery is due
// for; frames made while it has no stream are lost in the server.
void Call::produce(Source& src, std::uint64_t now) {
  if (now < src.begins) return;
  if (!src.started) {
    src.started = true;
    src.nextAt = src.begins;
    src.made = src.handed = 0;
    if (src.backlogFrames > 0) src.made = src.backlogFrames;
  }
  const std::uint64_t until = std::min(now, src.ends);
  const double clockNow = sec(until - src.begins) * (1 + src.ppm / 1e6);
  const auto makes = src.backlogFrames + static_cast<std::uint64_t>(std::max(0.0, clockNow) * rate);
  src.made = std::max(src.made, makes);
  if (now < src.nextAt && now < src.ends) return;
  if (src.handed == src.made) {
    if (now >= src.ends && src.feed != 0) {
      timing_->ended(src.feed);
      src.feed = 0;
    }
    src.nextAt = now + static_cast<std::uint64_t>(src.gapMin) * ms;
    return;
  }
  if (src.feed == 0) {
    src.handed = src.made;  // lost: nobody was listening
  } else {
    data_.assign((src.made - src.handed) * src.channels, 0.0f);
    for (std::uint64_t f = src.handed; f < src.made; ++f) {
      data_[(f - src.handed) * src.channels + src.channel] = static_cast<float>(src.base + f + 1);
    }
    timing_->delivered(src.feed, data_.data(), src.made - src.handed, now);
    src.delivered.push_back({src.handed, src.made, now});
    src.handed = src.made;
  }
  src.nextAt = now + (src.blockMs > 0 ? static_cast<std::uint64_t>(src.blockMs) * ms
                                      : static_cast<std::uint64_t>(s_.between(src.gapMin, src.gapMax)) * ms);
  if (now >= src.ends && src.feed != 0) {
    timing_->ended(src.feed);
    src.feed = 0;
  }
}

Faults Call::play() {
  makeWorld();
  sides_.resize(sources_.size());
  const auto expected = static_cast<std::size_t>((s_.seconds + 5) * rate * 1.03);
  for (auto& side : sides_) side.value.reserve(expected);
  at_.reserve(expected);
  droppedBefore_.assign(2, 0);
  emit_ = [&](const AudioTimeStamp&, const AudioBufferList& list, const AudioTimeStamp& input) {
    const std::size_t frames = list.buffers[0].dataByteSize / sizeof(float);
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const Source& src = sources_[i];
      const AudioBuffer& b = list.buffers[src.buffer];
      const auto* data = static_cast<const float*>(b.data);
      std::vector<float>& value = sides_[i].value;
      const std::size_t at = value.size();
      value.resize(at + frames);
      for (std::size_t f = 0; f < frames; ++f) value[at + f] = data[f * src.channels + src.channel];
    }
    const std::size_t at = at_.size();
    at_.resize(at + frames);
    for (std::size_t f = 0; f < frames; ++f) at_[at + f] = sec(input.hostTime) + static_cast<double>(f) / rate;
  };
  startCapture(0, 0, CaptureTiming::delaySeconds);
  std::uint64_t nextCycle = 20 * ms;
  std::size_t move = 0;
  std::size_t rebuild = 0;
  std::vector<std::uint64_t> remakeAt(sources_.size(), 0);
  std::vector<bool> lateAfterRestart(sources_.size(), false);
  std::uint64_t heldPlaced = 0;
  double heldDelay = CaptureTiming::delaySeconds;
  for (std::uint64_t now = 0; now <= stopAt_; now += ms) {
    // The server gone: its streams with it, what they brought flushed as
    // at any stop, and the frames made meanwhile lost in it. Back, it gets
    // a capture that carries the recording on.
    if (now >= goneAt_ && now < backAt_) {
      if (timing_) {
        for (auto& src : sources_) {
          if (src.feed != 0) timing_->ended(src.feed);
          src.feed = 0;
        }
        timing_->stop(now, emit_);
        for (std::size_t b = 0; b < 2; ++b) droppedBefore_[b] += timing_->droppedFrames(b);
        realigns_ += timing_->realigns();
        trimmed_ += timing_->trimmedFrames();
        heldPlaced = timing_->placedUntil();
        heldDelay = timing_->sharedDelay();
        timing_.reset();
      }
      for (auto& src : sources_) produce(src, now);
      continue;
    }
    if (!timing_) {
      startCapture(now, std::max(now, heldPlaced), heldPlaced > now ? heldDelay : CaptureTiming::delaySeconds);
      timing_->continuing();
      restartDelay_ = heldPlaced > now ? heldDelay : CaptureTiming::delaySeconds;
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        remakeAt[i] = now;
        lateAfterRestart[i] = true;
      }
      nextCycle = std::max(now, heldPlaced) + 20 * ms;
    }
    bool stalled = false;
    for (auto [from, to] : stalls_) stalled = stalled || (now >= from && now < to);
    if (stalled) continue;
    // Streams: made when their source begins or after a move.
    while (move < moves_.size() && moves_[move] <= now) {
      if (sources_[1].feed != 0) {
        timing_->ended(sources_[1].feed);
        sources_[1].feed = 0;
      }
      remakeAt[1] = now + static_cast<std::uint64_t>(s_.between(1, 15)) * ms;
      ++move;
    }
    if (rebuild < rebuilds_.size() && rebuilds_[rebuild] <= now) {
      timing_->stop(now, emit_);
      for (std::size_t b = 0; b < 2; ++b) droppedBefore_[b] += timing_->droppedFrames(b);
      realigns_ += timing_->realigns();
      trimmed_ += timing_->trimmedFrames();
      const double delay = timing_->sharedDelay();
      const std::uint64_t placed = timing_->placedUntil();
      startCapture(now, std::max(now, placed), delay);
      for (auto& at : remakeAt) at = now + 50 * ms;
      nextCycle = std::max(now, placed) + 20 * ms;
      ++rebuild;
    }
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      Source& src = sources_[i];
      if (src.feed == 0 && now >= src.begins && now < src.ends && now >= remakeAt[i]) {
        src.feed = timing_->made(src.buffer, i);
        // A server just back brings a stream's first frames late, all at once.
        if (lateAfterRestart[i] && src.started) src.nextAt = now + firstLate_[i];
        lateAfterRestart[i] = false;
      }
      produce(src, now);
    }
    if (now >= nextCycle) {
      timing_->outputClock(now, clock_.at(now));
      const bool behind = timing_->cycle(now, emit_);
      nextCycle = now + (behind ? 1 : 20) * ms;
    }
  }
  stoppedAt_ = stopAt_;
  // The stop waits for what the streams took in until it, as the server's
  // plumbing does, the cycles going on meanwhile.
  for (std::uint64_t now = stopAt_ + ms; timing_->awaitsAtStop(stopAt_, now); now += ms) {
    for (auto& src : sources_) produce(src, now);
    if (now >= nextCycle) {
      timing_->outputClock(now, clock_.at(now));
      nextCycle = now + (timing_->cycle(now, emit_) ? 1 : 20) * ms;
    }
  }
  timing_->stop(stopAt_, emit_);
  dropped_ = droppedBefore_;
  for (std::size_t b = 0; b < 2; ++b) dropped_[b] += timing_->droppedFrames(b);
  realigns_ += timing_->realigns();
  trimmed_ += timing_->trimmedFrames();
  Faults faults;
  check(faults);
  return faults;
}

// Reads each side's ramp back.
void Call::check(Faults& faults) {
  std::vector<std::uint64_t> lost(2, 0);
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const Source& src = sources_[i];
    const Recorded& side = sides_[i];
    auto name = [&](const std::string& what, double at) {
      std::ostringstream line;
      line << (i == 0 ? "microphone" : i == 1 ? "far side" : "sound " + std::to_string(i - 1)) << ": " << what
           << " at " << at << " s";
      faults.add(line.str());
    };
    // Where each delivered frame came in.
    auto arrival = [&](double frame) -> double {
      for (const auto& r : src.delivered) {
        if (frame >= static_cast<double>(r.from) && frame < static_cast<double>(r.to) + 1) return sec(r.at);
      }
      return -1;
    };
    auto wasDelivered = [&](std::uint64_t from, std::uint64_t to) {
      std::uint64_t n = 0;
      for (const auto& r : src.delivered) {
        const std::uint64_t a = std::max(from, r.from), b = std::min(to, r.to);
        if (b > a) n += b - a;
      }
      return n;
    };
    double last = 0;      // the last frame number heard
    double lastAt = 0;
    std::size_t zeros = 0;
    double silenceFrom = 0;
    const double top = static_cast<double>(src.made) + 2;
    // Frames near silence or a jump are the resampler's curve into or out
    // of it, ringing for a few frames.
    const std::size_t n = side.value.size();
    std::vector<bool> ring(n, false);
    for (std::size_t k = 1; k < n; ++k) {
      const float a = side.value[k - 1], b = side.value[k];
      if (a == 0.0f || b == 0.0f || std::abs(b - a) > 4.0f) {
        for (std::size_t j = k > 4 ? k - 4 : 0; j < std::min(n, k + 4); ++j) ring[j] = true;
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      const double v = side.value[k];
      if (v == 0.0) {
        if (zeros++ == 0) silenceFrom = at_[k];
        continue;
      }
      if (ring[k]) {
        zeros = 0;
        continue;
      }
      // Another's sound in the same channel.
      if (src.base > 0 && (v < static_cast<double>(src.base) || v > static_cast<double>(src.base) + top)) {
        zeros = 0;
        continue;
      }
      const double frame = v - 1 - static_cast<double>(src.base);
      if (frame > top || frame < last - 1.5) {
        name("frame " + std::to_string(frame) + " recorded again or over another (the last was " +
                 std::to_string(last) + ")",
             at_[k]);
        last = std::max(last, frame);
        zeros = 0;
        continue;
      }
      if (last > 0 && frame - last > 8) {
        lost[src.buffer] += wasDelivered(static_cast<std::uint64_t>(last) + 2, static_cast<std::uint64_t>(frame) - 1);
      }
      // Silence while what followed it was there to be heard.
      if (zeros >= 48 && last > 0) {
        const double came = arrival(frame);
        if (came >= 0 && came + timing_->sharedDelay() + 0.03 < silenceFrom) {
          std::ostringstream what;
          what << zeros << " frames of silence before frame " << frame << ", which came in at " << came;
          name(what.str(), silenceFrom);
        }
      }
      zeros = 0;
      last = std::max(last, frame);
      lastAt = at_[k];
    }
    (void)lastAt;
    // Delivered before the stop and never heard.
    const double stopAt = sec(stoppedAt_);
    for (const auto& r : src.delivered) {
      // The sides end together at a stop, short of the last 30 ms and of
      // what their steering may take (DriftFollower::maxSteer of what each
      // holds, twice): those are dropped and counted.
      const double margin = 0.03 + 2 * DriftFollower::maxSteer * timing_->sharedDelay() + 0.02;
      if (static_cast<double>(r.to) > last + 10 && sec(r.at) < stopAt - margin) {
        std::ostringstream what;
        what << "frames " << std::max(static_cast<double>(r.from), last + 1) << " to " << r.to
             << ", in at " << sec(r.at) << ", never heard";
        name(what.str(), stopAt);
        break;
      }
    }
  }
  for (std::size_t b = 0; b < 2; ++b) {
    // The resampler's look-ahead at each junction is no drop.
    if (lost[b] > dropped_[b] + 64 * (moves_.size() + rebuilds_.size() + sources_.size() + 2 * stalls_.size())) {
      faults.add("buffer " + std::to_string(b) + ": " + std::to_string(lost[b]) + " frames delivered and lost, " +
                 std::to_string(dropped_[b]) + " counted as dropped");
    }
  }
  // Only a stream made once the others were heard brings audio older than
  // their delay: streams there from the start are all heard, whichever is
  // heard first.
  bool joined = !moves_.empty();
  for (const Source& src : sources_) joined = joined || src.begins > 0;
  if (trimmed_ > 0 && !joined) {
    faults.add(std::to_string(trimmed_) + " frames trimmed as a late joiner's, though every stream was there from the start");
  }
  // A stream is realigned (what it held cut, or a pause left) only after
  // our process stalled for longer than a stream can wait out.
  bool longStall = false;
  for (auto [from, to] : stalls_) longStall = longStall || sec(to - from) > 0.15;
  // Nothing waits for a microphone that posts in blocks after a restart:
  // it may run dry before its second block.
  longStall = longStall || (restarts_ && sources_[0].blockMs > 0);
  if (realigns_ > 0 && !longStall) faults.add(std::to_string(realigns_) + " realigns without a stall");
  const Source& mic = sources_[0];
  const Source& far = sources_[1];
  if (restarts_) checkRestart(faults);
  // The two sides together: frames heard at one moment were made at about
  // one moment, once both run and nothing moved or stalled nearby.
  if (mic.blockMs == 0) {
    std::size_t apart = 0;
    double worst = 0;
    double worstAt = 0;
    for (std::size_t k = 0; k < sides_[0].value.size() && k < sides_[1].value.size(); k += 480) {
      const double a = sides_[0].value[k], b = sides_[1].value[k];
      if (a == 0.0 || b == 0.0) continue;
      const double at = at_[k];
      auto near = [&](double t, double before, double after) { return at > t - before && at < t + after; };
      bool quiet = at > 10 && at < sec(stopAt_) - 1;
      // A stream made anew, or cycles at a new pace, settle the same way.
      for (auto m : moves_) quiet = quiet && !near(sec(m), 1, 30);
      for (auto [from, to] : stalls_) quiet = quiet && !near(sec(from), 1, 10);
      for (auto r : rebuilds_) quiet = quiet && !near(sec(r), 1, 30);
      if (restarts_) quiet = quiet && !near(sec(goneAt_), 1, 30);
      for (std::size_t p = 1; p < clock_.pieces.size(); ++p) quiet = quiet && !near(sec(clock_.pieces[p].from), 1, 30);
      // A stream's own pace is learnt over half a minute, its delay held
      // to within milliseconds after that (the follower's table).
      quiet = quiet && at > sec(mic.begins) + 30 && at > sec(far.begins) + 30;
      if (!quiet) continue;
      const double micMade = (a - 1 - static_cast<double>(mic.backlogFrames)) / (rate * (1 + mic.ppm / 1e6)) + sec(mic.begins);
      const double farMade = (b - 1) / (rate * (1 + far.ppm / 1e6)) + sec(far.begins);
      const double skew = micMade - farMade;
      if (std::abs(skew) > 0.02) ++apart;
      if (std::abs(skew) > std::abs(worst)) {
        worst = skew;
        worstAt = at;
      }
    }
    if (apart > 0) {
      std::ostringstream what;
      what << "the sides " << worst * 1000 << " ms apart at " << worstAt << " s (" << apart << " checks)";
      faults.add(what.str());
    }
  }
}

// Across a restart the far side is back as soon as its frames are: no
// later than the delay the new capture took over after they came in,
// whatever the microphone's stream does meanwhile. A microphone that
// posts in blocks, or whose first delivery is as long as a block, raises
// the delay of both once it is known for one, as at any time.
void Call::checkRestart(Faults& faults) {
  const Source& mic = sources_[0];
  const Source& far = sources_[1];
  auto firstAfter = [&](const Source& src) -> const Source::Range* {
    for (const auto& r : src.delivered) {
      if (r.at >= backAt_) return &r;
    }
    return nullptr;
  };
  const Source::Range* f = firstAfter(far);
  if (f == nullptr) return;
  const double due = sec(f->at) + restartDelay_ + 0.1;
  if (const Source::Range* m = firstAfter(mic);
      mic.blockMs > 0 ||
      (m != nullptr && static_cast<double>(m->to - m->from) >= DriftFollower::blockSeconds * rate && sec(m->at) < due)) {
    return;
  }
  auto near = [&](std::uint64_t t) { return t + 500 * ms >= goneAt_ && sec(t) <= due + 0.5; };
  for (auto m : moves_) {
    if (near(m)) return;
  }
  for (auto [from, to] : stalls_) {
    if (near(from) || near(to)) return;
  }
  const std::vector<float>& value = sides_[1].value;
  for (std::size_t k = 0; k < value.size(); ++k) {
    const double frame = static_cast<double>(value[k]) - 1;
    if (frame < static_cast<double>(f->from) || frame >= static_cast<double>(f->to)) continue;
    if (at_[k] > due) {
      std::ostringstream what;
      what << "far side: back at " << at_[k] << " s after the restart, its frames in at " << sec(f->at) << " s";
      faults.add(what.str());
    }
    return;
  }
}

std::uint64_t envNumber(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

// Runs the seeds the environment names, each scenario with or without a
// restart of the server.
void runScenarios(bool restarts) {
  const std::uint64_t pinned = envNumber("QUORBEL_TIMING_SEED", 0);
  const std::uint64_t first = pinned != 0 ? pinned : envNumber("QUORBEL_TIMING_FROM", 1);
  const std::uint64_t count = pinned != 0 ? 1 : envNumber("QUORBEL_TIMING_SCENARIOS", 3);
  std::size_t failed = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    Scenario s(seed);
    Call call(s, restarts);
    const Faults faults = call.play();
    if (faults.found.empty()) continue;
    ++failed;
    std::ostringstream all;
    for (const auto& f : faults.found) all << "\n  " << f;
    ADD_FAILURE() << "scenario " << seed << (restarts ? " with a restart" : "") << " (replay: QUORBEL_TIMING_SEED="
                  << seed << "): " << s.story.str() << all.str();
    if (failed >= 10) break;
  }
}

TEST(CaptureTimingScenarios, EveryFrameDeliveredIsRecordedOnceInItsPlace) { runScenarios(false); }

// The same calls through a restart of the audio server.
TEST(CaptureTimingScenarios, ThroughAServerRestartTheFarSideIsBackAsSoonAsItsFramesAre) { runScenarios(true); }

// Scenarios that each found a fault, kept as rows whatever the seeds the
// check above runs.
struct Found {
  std::uint64_t seed;
  const char* fault;
  bool restarts = false;
};

class CaptureTimingFaults : public ::testing::TestWithParam<Found> {};

TEST_P(CaptureTimingFaults, StayMended) {
  Scenario s(GetParam().seed);
  Call call(s, GetParam().restarts);
  const Faults faults = call.play();
  std::ostringstream all;
  for (const auto& f : faults.found) all << "\n  " << f;
  EXPECT_TRUE(faults.found.empty()) << GetParam().fault << ": " << s.story.str() << all.str();
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, CaptureTimingFaults,
    ::testing::Values(
        Found{1, "a source posting in blocks: the block it held at the stop was dropped with the stop"},
        Found{4, "a moved stream not heard yet was retired with what it held"},
        Found{10, "the cycles followed an output clock reported beyond what the streams can steer to"},
        Found{13, "a stream made after a move played over the tail of the one before it"},
        Found{66, "three moves within 0.8 s: the retired streams played over each other"},
        Found{28, "a microphone posting in blocks from the start, its first block after the far side was "
                  "heard: the far side fell silent for a block's length"},
        Found{52, "a microphone with a backlog, then blocks: heard first, it fell silent for a block's length"},
        Found{62, "a stop right after a stall: what the far side brought before the stop was never heard"},
        Found{76, "a stop right after a stall: what both sides brought before the stop was never heard"},
        Found{12, "a restart, the microphone's first frames 1.7 s late: the far side waited for them", true},
        Found{20, "a restart, the microphone with a backlog and late: the far side waited for it", true}),
    [](const ::testing::TestParamInfo<Found>& param) {
      return "seed" + std::to_string(param.param.seed) + (param.param.restarts ? "restart" : "");
    });

}  // namespace
}  // namespace quorbel::platform
