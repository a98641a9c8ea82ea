// Feeds of a capture that end while it goes on: a tapped stream moved to
// another sink, once or several times in quick succession. No server
// needed: the feeds are driven in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/capture_timing.h"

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

// A capture of a microphone and a tapped input (7), its cycles from
// `kStart` on, each side's cycles kept (the tap's left channel).
constexpr std::uint64_t kStart = 1'000'000'000;

void startMicAndTap(CaptureTiming& c, std::vector<float>& mic, std::vector<float>& far) {
  c.rate = rate;
  c.hasTap = true;
  c.micBuffers = 1;
  startCycles(c, kStart, 0, 0.0);
  c.block = std::make_shared<AudioDeviceIOBlock>(
      [&mic, &far](const AudioTimeStamp&, const AudioBufferList& list, const AudioTimeStamp&) {
        const auto* m = static_cast<const float*>(list.buffers[0].data);
        const auto* tap = static_cast<const float*>(list.buffers[1].data);
        const std::size_t frames = list.buffers[0].dataByteSize / sizeof(float);
        mic.insert(mic.end(), m, m + frames);
        for (std::size_t i = 0; i < frames; ++i) far.push_back(tap[2 * i]);
      });
  c.mics.push_back(newFeed(c, 1, kNoSinkInput, 0));
  c.taps[7] = newFeed(c, 2, 7, 1);
}

struct Recorded {
  std::vector<float> out;  // the tap's buffer, cycle after cycle
  std::vector<std::string> faults;
};

// A stream played for `seconds` in 10-ms blocks, each handed to the feed
// that records it when it was made; at each of `moves` it goes to another
// sink: the feed that recorded it retires and a new one takes over with
// the next block, as the capture does on the server's word.
Recorded record(const std::vector<double>& moves, double seconds) {
  CaptureTiming c;
  c.scratch.assign(CaptureTiming::maxFrames, 0.0f);
  auto live = std::make_unique<CaptureFeed>(1, rate, target);
  std::size_t nextMove = 0;
  long long sent = 0;
  Recorded r;
  std::vector<float> chunk(cycle);
  for (double due = 0.02; due <= seconds + 1e-9; due += 0.02) {
    while (static_cast<double>(sent + 480) / rate <= due + 1e-9) {
      const double madeAt = static_cast<double>(sent + 480) / rate;
      if (nextMove < moves.size() && madeAt > moves[nextMove] + 1e-9) {
        retireFeed(c, std::move(live), 0);
        live = std::make_unique<CaptureFeed>(1, rate, target);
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
TEST(CaptureFeedTurnover, AStreamMovedAgainBeforeItWasHeardKeepsWhatItHeld) {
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

// A stream made again after its own ended (its input moved) is heard at
// the recording's delay, which its retired self held, not at the delay a
// recording starts at: else it is heard at once, over the seconds its
// retired self still holds, and ahead of the other side from then on.
// Rows: the delay raised by a microphone that posts in blocks, and the
// microphone made anew (not heard yet) or still heard when the far side
// moves.
TEST(CaptureFeedTurnover, AStreamMadeAgainIsHeardAtTheRecordingsDelay) {
  struct Case {
    const char* what;
    bool micMadeAnew;
  };
  const Case cases[] = {
      {"the microphone made anew and not heard yet", true},
      {"the microphone heard", false},
  };
  constexpr double delay = 2.1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    CaptureTiming c;
    std::vector<float> mic;
    std::vector<float> far;
    startMicAndTap(c, mic, far);
    for (auto* f : {&c.mics[0]->follower, &c.taps[7]->follower}) f->raiseTarget(delay);
    long long sent = 0;
    long long micSent = 0;
    bool micLive = true;
    std::vector<float> data(2 * 480);
    const double moveAt = 6.0;
    for (std::uint64_t now = kStart + 20'000'000; now <= kStart + 12'000'000'000ULL; now += 20'000'000) {
      const double t = static_cast<double>(now - kStart) / 1e9;
      if (k.micMadeAnew && micLive && t >= moveAt - 0.5) {
        // Its source went and came back: heard again only blocks later.
        micLive = false;
        retireFeed(c, std::move(c.mics[0]), 0);
        c.mics[0] = newFeed(c, 1, kNoSinkInput, 0);
      }
      if (t >= moveAt && c.taps.contains(7)) {
        retireFeed(c, std::move(c.taps[7]), 1);
        c.taps.erase(7);
        c.taps[8] = newFeed(c, 2, 7, 1);
      }
      CaptureFeed& tap = *c.taps.begin()->second;
      while (static_cast<double>(sent + 480) / rate <= t + 1e-9) {
        for (std::size_t i = 0; i < 480; ++i) data[2 * i] = data[2 * i + 1] = frameValue(sent + static_cast<long long>(i));
        sent += 480;
        tap.follower.push(data.data(), 480, 1.0 + static_cast<double>(sent) / rate);
      }
      while (micLive && static_cast<double>(micSent + 480) / rate <= t + 1e-9) {
        micSent += 480;
        c.mics[0]->follower.push(data.data(), 480, 1.0 + static_cast<double>(micSent) / rate);
      }
      while (deliverCycle(c, now)) {
      }
    }
    // From the first frame heard: each one on from the one before, but
    // where the turnover's two lines disagree by a few frames.
    std::size_t i = 0;
    while (i < far.size() && far[i] == 0.0f) ++i;
    std::size_t jumps = 0;
    for (++i; i < far.size(); ++i) {
      if (far[i] == 0.0f || far[i - 1] == 0.0f) continue;
      const double step = frameOf(far[i]) - frameOf(far[i - 1]);
      if (step < 0.9 || step > 1.1) ++jumps;
    }
    EXPECT_LT(jumps, 10u) << "samples of the far side out of its order: two streams heard over each other";
  }
}

// A microphone that posts 2-s blocks, made with the recording beside a far
// side heard from the start, is made anew (its source went and came back
// at once, or it moved) before its first block was heard: before that
// block came, or after it came and before a cycle could tell it from a
// backlog. No block is a stale backlog: each is heard, once and in order,
// and once the delay has risen to the blocks' the two sides are together.
TEST(CaptureFeedTurnover, AMicrophoneThatPostsInBlocksMadeAnewBeforeItWasHeardLosesNoBlock) {
  struct Case {
    const char* what;
    double remadeAt;
  };
  const Case cases[] = {
      {"made anew before its first block came", 1.0},
      {"made anew after its first block came, before it was heard", 2.05},
  };
  constexpr double blockSeconds = 2.0;
  const auto blockFrames = static_cast<long long>(blockSeconds * rate);
  constexpr double seconds = 14.0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> logs;
    CaptureTiming c;
    c.log = [&](const std::string& line) { logs.push_back(line); };
    std::vector<float> mic;
    std::vector<float> far;
    startMicAndTap(c, mic, far);
    long long sent = 0;
    long long micSent = 0;
    bool remade = false;
    std::vector<float> data(2 * 480);
    std::vector<float> block(static_cast<std::size_t>(blockFrames));
    for (std::uint64_t now = kStart + 20'000'000; now <= kStart + static_cast<std::uint64_t>(seconds * 1e9);
         now += 20'000'000) {
      const double t = static_cast<double>(now - kStart) / 1e9;
      if (!remade && t >= k.remadeAt) {
        remade = true;
        retireFeed(c, std::move(c.mics[0]), 0);
        c.mics[0] = newFeed(c, 1, kNoSinkInput, 0);
      }
      while (static_cast<double>(sent + 480) / rate <= t + 1e-9) {
        for (std::size_t i = 0; i < 480; ++i) data[2 * i] = data[2 * i + 1] = frameValue(sent + static_cast<long long>(i));
        sent += 480;
        c.taps[7]->follower.push(data.data(), 480, 1.0 + static_cast<double>(sent) / rate);
      }
      // A block is posted a moment after its last frame was made.
      while (static_cast<double>(micSent + blockFrames) / rate + 0.005 <= t + 1e-9) {
        for (long long i = 0; i < blockFrames; ++i) block[static_cast<std::size_t>(i)] = frameValue(micSent + i);
        micSent += blockFrames;
        c.mics[0]->follower.push(block.data(), block.size(), 1.005 + static_cast<double>(micSent) / rate);
      }
      while (deliverCycle(c, now)) {
      }
    }
    // Every frame the microphone's blocks brought is heard once, in order:
    // nothing is left out after its first frame heard (across a silence
    // too), no silence is put between its frames, and nothing is heard
    // twice.
    std::size_t i = 0;
    while (i < mic.size() && mic[i] == 0.0f) ++i;
    ASSERT_LT(i, mic.size()) << "the microphone is never heard";
    // A block told from a backlog only by the pause after it is heard from
    // where the cycle that told it stands: its first tens of milliseconds
    // may be older than the delay by then.
    EXPECT_LT(frameOf(mic[i]), 0.05 * rate) << "its first block's start is left out";
    double leftOut = 0;
    std::size_t repeats = 0;
    std::size_t silent = 0;
    float last = mic[i];
    for (++i; i < mic.size(); ++i) {
      if (mic[i] == 0.0f) {
        ++silent;
        continue;
      }
      const double step = frameOf(mic[i]) - frameOf(last);
      if (step > 1.1) leftOut += step - 1;
      if (step < 0.9) ++repeats;
      last = mic[i];
    }
    EXPECT_LT(leftOut, 1000.0) << "frames of the microphone's blocks left out";
    EXPECT_LT(silent, cycle) << "silence put between the microphone's frames";
    EXPECT_LT(repeats, 10u) << "frames of the microphone heard twice";
    for (const auto& line : logs) ADD_FAILURE() << "said: " << line;
    // Together at the end: what both made at one moment is at one place.
    ASSERT_FALSE(far.empty());
    EXPECT_NE(mic.back(), 0.0f);
    EXPECT_NEAR(frameOf(mic.back()), frameOf(far.back()), 0.02 * rate) << "the sides are apart";
  }
}

}  // namespace
}  // namespace quorbel::platform
