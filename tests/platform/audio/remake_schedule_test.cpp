#include "platform/audio/remake_schedule.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorbel::platform {
namespace {

using Source = RemakeSchedule::Source;

constexpr double cycle = 0.02;

// A capture's cycles over `seconds` of virtual time, each making the
// stream again when the schedule says so; the stream fails `lifetime`
// seconds after each making. `sourceAt` is the source listed at a time.
struct Outcome {
  int made = 0;
  int told = 0;
};
Outcome cycles(RemakeSchedule& schedule, double from, double seconds, double lifetime,
           const std::function<Source(double)>& sourceAt) {
  Outcome run;
  std::optional<double> failsAt;
  for (double now = from; now < from + seconds; now += cycle) {
    if (failsAt && now >= *failsAt) {
      failsAt.reset();
      if (schedule.failed(now)) ++run.told;
    }
    if (!failsAt && schedule.due(now, sourceAt(now))) {
      schedule.made(now, sourceAt(now));
      ++run.made;
      failsAt = now + lifetime;
    }
  }
  return run;
}

// A stream whose source stays listed but refuses it: made again after
// pauses that double up to ten seconds, not on every cycle, and said once.
// One that ran a while before failing, or whose source came back or
// changed, is made again at once.
TEST(RemakeSchedule, AStreamThatKeepsFailingOnASourceThatStaysIsMadeAgainEverMoreSeldom) {
  const Source mic{4, 77};
  struct Case {
    const char* what;
    double lifetime;
    std::function<Source(double)> sourceAt;
    int leastMade, mostMade;
    int told;
  };
  const Case cases[] = {
      // 0.1 + 0.2 + … + 6.4 s, then every 10 s: 8 in the first 13 s, 13 in a minute.
      {"fails 10 ms after each making", 0.01, [&](double) { return mic; }, 12, 14, 1},
      {"runs 6 s each time", 6.0, [&](double) { return mic; }, 10, 11, 0},
      // Unplugged and back under a new index every second: each is a source
      // of its own, made at once, and a few more while the pause is short.
      {"its source comes back anew each second", 0.01,
       [&](double now) { return Source{static_cast<std::uint32_t>(now), 77}; }, 60, 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemakeSchedule schedule;
    const Outcome run = cycles(schedule, 0, 60, c.lifetime, c.sourceAt);
    EXPECT_GE(run.made, c.leastMade);
    EXPECT_LE(run.made, c.mostMade);
    EXPECT_EQ(run.told, c.told);
  }
}

TEST(RemakeSchedule, APauseEndsEarlyWhenTheSourceChangesAndAllStartsAfreshAfterASteadyRun) {
  const Source mic{4, 77};
  RemakeSchedule schedule;
  schedule.made(0, mic);
  EXPECT_FALSE(schedule.failed(0.01));
  EXPECT_EQ(schedule.pauseEnds(), 0.11);
  EXPECT_FALSE(schedule.due(0.05, mic));
  // Its card switched profiles: the same source, other properties.
  EXPECT_TRUE(schedule.due(0.05, Source{4, 78}));
  EXPECT_TRUE(schedule.due(0.11, mic));
  schedule.made(0.11, mic);
  EXPECT_FALSE(schedule.pauseEnds());
  EXPECT_TRUE(schedule.failed(0.12));
  EXPECT_NEAR(schedule.pauseEnds().value(), 0.32, 1e-9);
  schedule.made(0.32, mic);
  EXPECT_FALSE(schedule.failed(0.32 + RemakeSchedule::steadySeconds));
  EXPECT_TRUE(schedule.due(5.4, mic));
  // Failing again after that is news again.
  schedule.made(6, mic);
  EXPECT_FALSE(schedule.failed(6.01));
  schedule.made(6.2, mic);
  EXPECT_TRUE(schedule.failed(6.21));
}

// A capture's microphone over a minute of cycles: the capture looks at it
// when the server says something (the stream failed, a source went or
// came) and when the schedule asks to look again. `listedAt` says whether
// its source is listed at a time, `refusesUntil` until when every stream
// made on it fails at once. Counts the looks and the streams made.
struct Looks {
  int looks = 0;
  int made = 0;
  bool runningAtEnd = false;
};
Looks looks(double seconds, const std::function<bool(double)>& listedAt, double refusesUntil) {
  const Source mic{4, 77};
  RemakeSchedule schedule;
  Looks run;
  schedule.made(0, mic);
  bool running = true;
  bool listed = true;
  std::optional<double> lookAt;
  for (double now = cycle; now < seconds; now += cycle) {
    bool news = false;
    if (listedAt(now) != listed) {
      listed = !listed;
      news = true;
      // Its source went: so did its stream.
      if (!listed && running) {
        running = false;
        schedule.failed(now);
      }
    }
    if (!news && !(lookAt && now >= *lookAt)) continue;
    ++run.looks;
    if (!running && listed && schedule.due(now, mic)) {
      schedule.made(now, mic);
      ++run.made;
      running = now >= refusesUntil;
      if (!running) schedule.failed(now);
    }
    lookAt = running ? std::nullopt : schedule.lookAgainAt(listed);
  }
  run.runningAtEnd = running;
  return run;
}

// A microphone unplugged soon after it was made is looked at again when it
// is plugged back in, not on every cycle while it is away; one whose
// source stays listed and refuses it is looked at when each pause ends.
TEST(RemakeSchedule, AStreamWhoseSourceIsNotListedWaitsForItToComeBack) {
  struct Case {
    const char* what;
    std::function<bool(double)> listedAt;
    double refusesUntil;
    int mostLooks;
    int made;
  };
  const Case cases[] = {
      // Gone and back: two events.
      {"unplugged at 3 s, back at 63 s", [](double now) { return now < 3 || now >= 63; }, 0, 2, 1},
      {"unplugged at 8 s, back at 63 s", [](double now) { return now < 8 || now >= 63; }, 0, 2, 1},
      // Its going and its coming, then pauses of 0.2 and 0.4 s (the one
      // of 0.1 s passed while it was away), each ended by a look.
      {"back at 20 s, refused for 0.5 s", [](double now) { return now < 3 || now >= 20; }, 20.5, 4,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Looks run = looks(70, c.listedAt, c.refusesUntil);
    EXPECT_LE(run.looks, c.mostLooks);
    EXPECT_EQ(run.made, c.made);
    EXPECT_TRUE(run.runningAtEnd);
  }
}

}  // namespace
}  // namespace quorbel::platform
