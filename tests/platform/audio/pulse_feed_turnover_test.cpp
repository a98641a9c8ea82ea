// Feeds of a PulseAudio capture that end while it goes on: a tapped
// stream moved to another sink, once or several times in quick
// succession. No server needed: the feeds are driven in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {
namespace {

constexpr double rate = 48000;
constexpr double target = 0.25;  // the capture's
constexpr std::size_t cycle = 960;  // 20 ms
constexpr double rampPeriod = 8 * rate;

// Frame n of the stream: a ramp that names the frame, never silent.
float frameValue(long long n) {
  return static_cast<float>(0.1 + static_cast<double>(n) / rampPeriod);
}
double frameOf(float v) { return (static_cast<double>(v) - 0.1) * rampPeriod; }

struct Recorded {
  std::vector<float> out;  // the tap's buffer, cycle after cycle
  std::vector<std::string> faults;
};

// A stream played for `seconds` in 10-ms blocks, each handed to the feed
// that records it when it was made; at each of `moves` it goes to another
// sink: the feed that recorded it retires and a new one takes over with
// the next block, as the capture does on the server's word.
Recorded record(const std::vector<double>& moves, double seconds) {
  PulseCapture c;
  c.scratch.assign(PulseCapture::maxFrames, 0.0f);
  auto live = std::make_unique<PulseFeed>(1, rate, target);
  std::size_t nextMove = 0;
  long long sent = 0;
  Recorded r;
  std::vector<float> chunk(cycle);
  for (double due = 0.02; due <= seconds + 1e-9; due += 0.02) {
    while (static_cast<double>(sent + 480) / rate <= due + 1e-9) {
      const double madeAt = static_cast<double>(sent + 480) / rate;
      if (nextMove < moves.size() && madeAt > moves[nextMove] + 1e-9) {
        retireFeed(c, std::move(live), 0);
        live = std::make_unique<PulseFeed>(1, rate, target);
        ++nextMove;
      }
      float block[480];
      for (float& v : block) v = frameValue(sent++);
      live->follower.push(block, 480, madeAt);
    }
    live->follower.pull(chunk.data(), cycle, due);
    mixRetiring(c, 0, chunk.data(), cycle, due);
    r.out.insert(r.out.end(), chunk.begin(), chunk.end());
  }
  // From the first frame heard to the last that had time to be: each
  // output frame one on from the one before, none left out, none twice.
  // A turnover may skip the few frames its two lines through the arrivals
  // disagree on. A stream taking over is first heard on a cycle's edge,
  // as any stream's start is, and may lose up to a cycle of its start
  // there: the hole of a single move, a matter of its own.
  auto at = [&](std::size_t i) { return std::to_string(static_cast<double>(i) / rate) + " s: "; };
  std::size_t i = 0;
  while (i < r.out.size() && r.out[i] == 0.0f) ++i;
  const auto end = r.out.size() - static_cast<std::size_t>((target + 0.1) * rate);
  std::size_t last = i;  // the last frame heard
  for (++i; i < end; ++i) {
    if (r.out[i] == 0.0f) continue;
    const std::size_t silent = i - last - 1;
    const double skipped = frameOf(r.out[i]) - frameOf(r.out[last]) - 1.0;
    if (silent > cycle || skipped > static_cast<double>(cycle) || skipped < -0.1) {
      r.faults.push_back(at(last + 1) + std::to_string(silent) + " frames of silence, " +
                         std::to_string(skipped) + " frames skipped");
    }
    last = i;
  }
  if (last + 1 < end) r.faults.push_back(at(last + 1) + "silence to the end");
  return r;
}

// Each stream it was recorded by in turn is heard to its end, also one
// moved on before it was heard: a Bluetooth headset that connects (the
// stream follows it) and then switches its profile for the call.
TEST(PulseFeedTurnover, AStreamMovedAgainBeforeItWasHeardKeepsWhatItHeld) {
  struct Case {
    const char* what;
    std::vector<double> moves;
  };
  // Before the last row's second move its stream was heard: it is the
  // ordinary turnover, twice.
  const Case cases[] = {
      {"one move", {1.0}},
      {"two moves 0.2 s apart", {1.0, 1.2}},
      {"two moves 0.05 s apart", {1.0, 1.05}},
      {"three moves 0.1 s apart", {1.0, 1.1, 1.2}},
      {"two moves 0.35 s apart", {1.0, 1.35}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Recorded r = record(c.moves, 4.0);
    for (const auto& fault : r.faults) ADD_FAILURE() << fault;
  }
}

}  // namespace
}  // namespace quorbel::platform
