// Streams that end while a recording goes on, recorded through the
// PulseAudio backend's own tap, aggregate and IO block. A player of a ramp
// of known length (the call's far side) is moved with the server's own
// command mid-way, plays its ramp to the end and closes its stream: what
// its monitor streams held when each ended is heard, the one after the
// move takes over where the one before it ended, and the ramp's last frame
// is in the recording. The same far side moved once or twice in quick
// succession loses no more than the server makes any recorder lose, and a
// sound of a moment, also one the stop cuts, is in the recording. A
// microphone stream the server ends is made again, and the new one takes
// over where the old one's audio ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse/pulse_audio.h"
#include "tests/desktop/capture_pulse/mic_aggregate.h"
#include "tests/desktop/capture_pulse/stream_killer.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

namespace p = platform;

constexpr double rate = 48000;
constexpr int period = 4800;  // the ramp's, in frames

// The ramp as recorded, from its first frame heard to its last: the
// silences of a millisecond or more in it, the frames heard, and whether
// the last is the top of the ramp's last period (the ramp's very end).
struct Ramp {
  bool heard = false;
  double longestHoleMs = 0;
  std::size_t heardFrames = 0;
  bool endsAtTheTop = false;
};

Ramp readRamp(const std::vector<float>& stereo) {
  Ramp ramp;
  const std::size_t n = stereo.size() / 2;
  auto at = [&](std::size_t i) { return static_cast<double>(stereo[2 * i]); };
  std::size_t first = n, last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at(i) != 0.0) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == n) return ramp;
  ramp.heard = true;
  std::size_t zeros = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (at(i) == 0.0) {
      ++zeros;
      continue;
    }
    if (zeros >= 48) {
      ramp.longestHoleMs = std::max(ramp.longestHoleMs, static_cast<double>(zeros) / rate * 1000);
    } else {
      ramp.heardFrames += zeros;
    }
    zeros = 0;
    ++ramp.heardFrames;
  }
  // The resampler's curve rings for a frame or two past a step to silence.
  for (std::size_t i = last > 8 ? last - 8 : first; i <= last; ++i) {
    if (at(i) > 0.49) ramp.endsAtTheTop = true;
  }
  return ramp;
}

std::string sinkInputOf(const std::string& application) {
  std::string out;
  test::runCommand({"pactl", "list", "sink-inputs"}, &out);
  std::istringstream lines(out);
  std::string line, index;
  while (std::getline(lines, line)) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find("application.name = \"" + application + "\"") != std::string::npos) return index;
  }
  return "";
}

// Waits until `ready` holds or `deadline` passes; false then.
bool waitUntil(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline) {
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

// Everything the private server's speakers play, recorded through the
// backend's own global tap, aggregate and IO block into memory: up to
// `seconds` of stereo.
class AllOutputRecording {
 public:
  AllOutputRecording(p::PulseAudio& hal, double seconds)
      : hal_(hal), frames_(static_cast<std::size_t>(seconds * rate)), data_(2 * frames_, 0.0f) {}
  ~AllOutputRecording() { stop(); }
  AllOutputRecording(const AllOutputRecording&) = delete;
  AllOutputRecording& operator=(const AllOutputRecording&) = delete;

  // Tried again while the server's devices are still being listed.
  bool start() {
    p::TapDescription tap = p::TapDescription::stereoGlobalExcluding({});
    p::OSStatus made = p::status::unspecified;
    for (int attempt = 0; attempt < 100 && made != p::status::ok; ++attempt) {
      if (tap_ == 0 && hal_.createProcessTap(tap, tap_) != p::status::ok) tap_ = 0;
      p::AggregateDeviceDescription description;
      description.uid = "com.quorbel.test.handover";
      description.mainSubDevice = "test-speaker";
      description.subDevices = {{"test-speaker", false}};
      description.taps = {{tap.uuid, true}};
      if (tap_ != 0) made = hal_.createAggregateDevice(description, aggregate_);
      if (made != p::status::ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (made != p::status::ok) return false;
    auto block = [this](const p::AudioTimeStamp&, const p::AudioBufferList& list,
                        const p::AudioTimeStamp&) {
      const auto& t = list.buffers[list.numberBuffers - 1];
      const std::size_t n = t.dataByteSize / (2 * sizeof(float));
      const std::size_t at = filled_.load();
      const std::size_t fit = std::min(n, frames_ - at);
      const auto* tf = static_cast<const float*>(t.data);
      std::copy(tf, tf + 2 * fit, data_.data() + 2 * at);
      filled_.store(at + fit);
    };
    if (hal_.createIOProcID(aggregate_, block, proc_) != p::status::ok) return false;
    started_ = hal_.deviceStart(aggregate_, proc_) == p::status::ok;
    return started_;
  }

  // Once: where a test's checks end, or where one gives up early, before
  // the buffer its block writes into goes.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (started_) hal_.deviceStop(aggregate_, proc_);
    if (proc_ != 0) hal_.destroyIOProcID(aggregate_, proc_);
    if (aggregate_ != 0) hal_.destroyAggregateDevice(aggregate_);
    if (tap_ != 0) hal_.destroyProcessTap(tap_);
    data_.resize(2 * filled_.load());
  }

  // What was recorded, once stopped.
  const std::vector<float>& stereo() const { return data_; }

 private:
  p::PulseAudio& hal_;
  std::size_t frames_;
  std::vector<float> data_;
  std::atomic<std::size_t> filled_{0};
  p::AudioObjectID tap_ = 0;
  p::AudioObjectID aggregate_ = 0;
  p::AudioDeviceIOProcID proc_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

// A player of `seconds` of the ramp as a far side, after `silence` seconds
// of silence, that closes its stream once it is played: pacat, with the
// playback latency a call app asks for. What it plays is made ahead, in
// `folder`, so it plays from the moment its stream is made.
std::vector<std::string> rampPlayer(const std::filesystem::path& folder, double silence,
                                    double seconds, int latencyMs) {
  const auto silentBytes = static_cast<long long>(silence * rate) * 2;
  const auto rampBytes = static_cast<long long>(seconds * rate) * 2;
  const std::string file = (folder / "ramp.raw").string();
  const int made = test::runCommand(
      {"sh", "-c",
       "{ head -c " + std::to_string(silentBytes) + " /dev/zero; \"$0\" reader - | head -c " +
           std::to_string(rampBytes) + "; } > \"$1\"",
       QUORBEL_DRIFT_FEED, file});
  EXPECT_EQ(made, 0) << "the ramp could not be made";
  return {"pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
          "--latency-msec=" + std::to_string(latencyMs), "--client-name=far-side", file};
}

TEST(StreamHandover, AMovedStreamAndOneThatEndsBeforeTheStopAreHeardWhole) {
  test::TempDir dir;
  test::PulseDaemon daemon(dir / "server");
  if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio server could start here: " << daemon.failure();
  const auto hal = p::PulseAudio::connect(5.0);
  ASSERT_TRUE(hal);
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-null-sink",
                              "sink_name=second-speaker", "rate=48000", "channels=2"}),
            0);
  AllOutputRecording recording(*hal, 20);
  ASSERT_TRUE(recording.start());

  // A second of silence (the monitor stream is made meanwhile), six seconds
  // of ramp played to its end, then the stream closes.
  constexpr long long rampFrames = 6 * 48000;
  test::ChildProgram player(rampPlayer(dir.path(), 1, 6, 100));
  std::string input;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((input = sinkInputOf("far-side")).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(input.empty()) << "the player never played";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(test::runCommand({"pactl", "move-sink-input", input, "second-speaker"}), 0);
  // The ramp ends some three seconds on; the recording goes on past it.
  while (!sinkInputOf("far-side").empty() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  recording.stop();

  const Ramp ramp = readRamp(recording.stereo());
  ASSERT_TRUE(ramp.heard) << "the far side was never heard";
  // Played but never heard: what the server played on the second speaker
  // before our monitor stream there was made (it starts a new one for a
  // moved input), and whatever we lost.
  const double lostMs = static_cast<double>(rampFrames - static_cast<long long>(ramp.heardFrames)) / 48;
  std::printf("far side: longest hole %.1f ms, lost %.1f ms, ends at the ramp's end: %d\n",
              ramp.longestHoleMs, lostMs, ramp.endsAtTheTop);
  EXPECT_TRUE(ramp.endsAtTheTop) << "what the ended stream held was lost";
  // Silence only where the server gave nothing: the new stream takes over
  // where the old one's audio ends, in its place, give or take where a new
  // stream's first arrivals put it (up to 66 ms late on a machine loaded
  // three times over), but not a quarter second late.
  EXPECT_LT(ramp.longestHoleMs, lostMs + 120) << "a hole of our own where the stream moved";
}

// The server's events of record streams, each with when it was told (in
// seconds of the wall clock), as a client of its own hears them.
class RecordStreamEvents {
 public:
  explicit RecordStreamEvents(const std::filesystem::path& file)
      : file_(file),
        log_({"sh", "-c",
              "pactl subscribe | perl -MTime::HiRes=time -ne "
              "'$|=1; printf \"%.6f %s\", time, $_ if /source-output/' > \"$0\"",
              file.string()}) {}

  // How long after each of the first `count` record streams that ended
  // from `since` on the next one was made; fewer when fewer were.
  std::vector<double> remadeAfter(double since, std::size_t count) const {
    std::ifstream in(file_);
    std::vector<double> gaps;
    std::optional<double> ended;
    std::string line;
    while (std::getline(in, line) && gaps.size() < count) {
      const double at = std::atof(line.c_str());
      if (at < since) continue;
      if (line.find("'remove'") != std::string::npos && !ended) ended = at;
      if (line.find("'new'") != std::string::npos && ended) {
        gaps.push_back(at - *ended);
        ended.reset();
      }
    }
    return gaps;
  }

 private:
  std::filesystem::path file_;
  test::ChildProgram log_;
};

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A monitor stream is the server's own to start: what an input plays
// before a monitor of it is made, or before the server delivers to it, is
// heard by no recorder. A stock one (parec --monitor-stream) made again on
// the server's event of a move loses 8 to 12 ms on an idle machine. Ours is
// made again the moment the last one ends, but the server is slow to list
// it and to deliver to it on a loaded machine: at a load of 12 to 16 on
// eight cores it listed the new one 16 to 154 ms after the last one ended,
// and the moved stream was heard again 30 to 150 ms after the last of it
// (measured). A monitor remade only after a pause, or after a round trip
// and a new follower's buffers, left holes of 157 to 289 ms there, and
// two moves 0.35 s apart lost 380 to 425 ms.
constexpr double remadeWithinMs = 200;
constexpr double movedHoleMs = 200;
// A sound is delivered to a monitor made after it began within this.
constexpr double stockLossMs = 40;

// The moves of the far side's stream to another speaker mid-call, once,
// and twice in quick succession, as a headset's stream is when it connects
// (the server follows it there) and then switches its profile for the call.
struct MoveCase {
  const char* what;
  std::vector<double> movesAt;  // seconds after its stream is listed
};
const MoveCase moveCases[] = {{"a move", {3.0}}, {"two moves 0.35 s apart", {3.0, 3.35}}};
constexpr double movedRampSeconds = 6;

const std::vector<std::string> moveSpeakers{"second-speaker", "third-speaker"};

void loadMoveSpeakers() {
  for (const auto& speaker : moveSpeakers) {
    ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-null-sink",
                                "sink_name=" + speaker, "rate=48000", "channels=2"}),
              0);
  }
}

// A far side played on a private server with the speakers above: a second
// of silence, then the ramp played to its end at a call app's latency, its
// stream moved to those speakers in turn. `listed` is told its sink input
// the moment the server lists it; `firstMove` is when the first move was
// asked, on the wall clock. Returns once the stream ended.
void playMovedFarSide(const std::filesystem::path& folder, const MoveCase& c,
                      const std::function<void(const std::string&)>& listed, double& firstMove) {
  test::ChildProgram player(rampPlayer(folder, 1, movedRampSeconds, 40));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string input;
  ASSERT_TRUE(waitUntil([&] { return !(input = sinkInputOf("far-side")).empty(); }, deadline))
      << "the wait for the player's stream to be listed ran out";
  const auto at = std::chrono::steady_clock::now();
  listed(input);
  firstMove = wallSeconds() + c.movesAt.front() - 0.01;
  for (std::size_t i = 0; i < c.movesAt.size(); ++i) {
    std::this_thread::sleep_until(
        at + std::chrono::microseconds(static_cast<long long>(c.movesAt[i] * 1e6)));
    ASSERT_EQ(test::runCommand({"pactl", "move-sink-input", input, moveSpeakers[i]}), 0);
  }
  ASSERT_TRUE(waitUntil([&] { return sinkInputOf("far-side").empty(); }, deadline))
      << "the wait for the player to end its stream ran out";
  sleepFor(0.5);
}

double lostOfMovedRampMs(const Ramp& ramp) {
  return movedRampSeconds * 1000 - static_cast<double>(ramp.heardFrames) / rate * 1000;
}

// Nothing of what the server delivered is lost, and nothing it did not is
// made up as silence beyond what a stock recorder loses at each move.
TEST(StreamHandover, AMovedStreamLosesNoMoreThanARecorderRestartedOnTheMove) {
  for (const auto& c : moveCases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::PulseDaemon daemon(dir / "server");
    if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio server could start here: " << daemon.failure();
    const auto hal = p::PulseAudio::connect(5.0);
    ASSERT_TRUE(hal);
    ASSERT_NO_FATAL_FAILURE(loadMoveSpeakers());
    AllOutputRecording recording(*hal, 20);
    ASSERT_TRUE(recording.start());
    const RecordStreamEvents events(dir / "events");
    double firstMove = 0;
    playMovedFarSide(dir.path(), c, [](const std::string&) {}, firstMove);
    if (HasFatalFailure()) return;
    recording.stop();

    // Each move ends our monitor stream; the next is made at once.
    const auto remade = events.remadeAfter(firstMove, c.movesAt.size());
    ASSERT_EQ(remade.size(), c.movesAt.size()) << "a moved stream's monitor was not made again";
    for (double gap : remade) {
      std::printf("%s: monitor made again %.1f ms after the last ended\n", c.what, gap * 1000);
      EXPECT_LT(gap * 1000, remadeWithinMs);
    }
    const Ramp ramp = readRamp(recording.stereo());
    ASSERT_TRUE(ramp.heard) << "the far side was never heard";
    const double lostMs = lostOfMovedRampMs(ramp);
    std::printf("%s: longest hole %.1f ms, lost %.1f ms\n", c.what, ramp.longestHoleMs, lostMs);
    EXPECT_TRUE(ramp.endsAtTheTop) << "what the ended stream held was lost";
    EXPECT_LT(ramp.longestHoleMs, movedHoleMs);
    // Two moves in quick succession lose no more than one.
    EXPECT_LT(lostMs, movedHoleMs);
  }
}

// A stock recorder of a sink input, parec --monitor-stream, made again as
// soon as the server tells of a change of the input (a move ends its
// stream), each into a file of its own in `folder`.
class StockRecorderOfInput {
 public:
  StockRecorderOfInput(const std::filesystem::path& folder, const std::string& input)
      : folder_(folder),
        script_({"bash", "-c", R"(n=$0; dir=$1; i=0
exec 3< <(exec pactl subscribe); s=$!
record() {
  parec --raw --format=s16le --rate=48000 --channels=1 --latency-msec=10 \
        --monitor-stream="$n" > "$dir/stock.$i" & p=$!
}
trap 'kill $p $s 2>/dev/null; wait $p; exit 0' TERM
record
while read -r line <&3; do
  case $line in *"'change' on sink-input #$n") kill $p 2>/dev/null; i=$((i+1)); record ;; esac
done)",
                 input, folder.string()}) {}

  void stop() { script_.stop(); }

  // What its recordings heard, laid end to end, as stereo.
  std::vector<float> stereo() const {
    std::vector<float> out;
    for (int i = 0;; ++i) {
      std::ifstream in(folder_ / ("stock." + std::to_string(i)), std::ios::binary);
      if (!in) return out;
      std::int16_t sample = 0;
      while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
        out.insert(out.end(), 2, static_cast<float>(sample) / 32768.0f);
      }
    }
  }

 private:
  std::filesystem::path folder_;
  test::ChildProgram script_;
};

// What a stock recorder restarted on each move loses, for comparison with
// ours, printed and not judged: run by hand beside the test above, under
// the same load.
TEST(StreamHandover, DISABLED_AStockRecorderRestartedOnTheMoveForComparison) {
  for (const auto& c : moveCases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::PulseDaemon daemon(dir / "server");
    if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio server could start here: " << daemon.failure();
    ASSERT_NO_FATAL_FAILURE(loadMoveSpeakers());
    std::optional<StockRecorderOfInput> stock;
    double firstMove = 0;
    playMovedFarSide(
        dir.path(), c, [&](const std::string& input) { stock.emplace(dir.path(), input); },
        firstMove);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stock);
    stock->stop();
    const Ramp ramp = readRamp(stock->stereo());
    ASSERT_TRUE(ramp.heard) << "the far side was never heard";
    std::printf("%s: stock recorder: longest hole %.1f ms, lost %.1f ms\n", c.what,
                ramp.longestHoleMs, lostOfMovedRampMs(ramp));
  }
}

// A sound that lives a fraction of a second, heard by a recording of all
// the output: one that ends long before the stop, and one the stop cuts a
// moment after it began. Its monitor stream is made on the server's event
// of it, so it is heard from then on, as a stock recorder would hear it.
TEST(StreamHandover, ASoundOfAMomentIsInTheRecording) {
  struct Case {
    const char* what;
    double playSeconds;
    std::optional<double> stopAfter;  // seconds after its stream is listed
    double heardSeconds;              // of it, at the most
  };
  const Case cases[] = {
      {"a sink input of 0.2 s", 0.2, std::nullopt, 0.2},
      {"a stream that begins 0.1 s before the stop", 3, 0.1, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::PulseDaemon daemon(dir / "server");
    if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio server could start here: " << daemon.failure();
    const auto hal = p::PulseAudio::connect(5.0);
    ASSERT_TRUE(hal);
    AllOutputRecording recording(*hal, 20);
    ASSERT_TRUE(recording.start());
    sleepFor(1);

    test::ChildProgram player(rampPlayer(dir.path(), 0, c.playSeconds, 40));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string input;
    ASSERT_TRUE(waitUntil([&] { return !(input = sinkInputOf("far-side")).empty(); }, deadline))
        << "the wait for the player's stream to be listed ran out";
    if (c.stopAfter) {
      // It begins when the server first plays it, which a stock recorder
      // of it beside ours hears.
      const auto heard = dir / "stock.raw";
      test::ChildProgram stock({"sh", "-c",
                                "exec parec --raw --format=s16le --rate=48000 --channels=1 "
                                "--latency-msec=10 --monitor-stream=\"$0\" > \"$1\"",
                                input, heard.string()});
      ASSERT_TRUE(waitUntil(
          [&] {
            std::error_code error;
            return std::filesystem::file_size(heard, error) > 0 && !error;
          },
          deadline))
          << "the wait for the server to play the stream ran out";
      sleepFor(*c.stopAfter);
    } else {
      ASSERT_TRUE(waitUntil([&] { return sinkInputOf("far-side").empty(); }, deadline))
          << "the wait for the player to end its stream ran out";
      sleepFor(0.5);
    }
    recording.stop();

    const Ramp ramp = readRamp(recording.stereo());
    const double heardMs = static_cast<double>(ramp.heardFrames) / rate * 1000;
    std::printf("%s: heard %.1f ms, longest hole %.1f ms\n", c.what, heardMs, ramp.longestHoleMs);
    EXPECT_GT(heardMs, c.heardSeconds * 1000 - stockLossMs);
    EXPECT_EQ(ramp.longestHoleMs, 0.0);
    if (!c.stopAfter) {
      EXPECT_TRUE(ramp.endsAtTheTop) << "its end was lost";
    }
  }
}

TEST(StreamHandover, AMicrophoneStreamMadeAgainTakesOverWhereTheOldOnesAudioEnds) {
  test::TempDir dir;
  test::PulseDaemon daemon(dir / "server", true);
  if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio server could start here: " << daemon.failure();
  test::ChildProgram feed({QUORBEL_MIC_FIFO_FEED, "300", daemon.micFifo().string()});
  const auto hal = p::PulseAudio::connect(5.0);
  ASSERT_TRUE(hal);
  test::StreamKiller killer;
  ASSERT_TRUE(killer.ready());
  const std::uint32_t source = killer.sourceNamed("test-microphone");
  ASSERT_NE(source, PA_INVALID_INDEX);

  const auto frames = static_cast<std::size_t>(10 * rate);
  std::vector<float> micData(frames, 0.0f);
  std::atomic<std::size_t> filled{0};
  const p::AudioObjectID aggregate = test::microphoneAggregate(*hal, "com.quorbel.test.mic-handover");
  ASSERT_NE(aggregate, 0u);
  p::AudioDeviceIOProcID proc = 0;
  auto block = [&](const p::AudioTimeStamp&, const p::AudioBufferList& list,
                   const p::AudioTimeStamp&) {
    const auto& m = list.buffers[0];
    const std::size_t n = m.dataByteSize / sizeof(float);
    const std::size_t at = filled.load();
    const std::size_t fit = std::min(n, frames - at);
    const auto* mf = static_cast<const float*>(m.data);
    std::copy(mf, mf + fit, micData.data() + at);
    filled.store(at + fit);
  };
  ASSERT_EQ(hal->createIOProcID(aggregate, block, proc), p::status::ok);
  ASSERT_EQ(hal->deviceStart(aggregate, proc), p::status::ok);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(killer.endStreamsOn(source), 1);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  hal->deviceStop(aggregate, proc);
  hal->destroyIOProcID(aggregate, proc);
  hal->destroyAggregateDevice(aggregate);
  micData.resize(filled.load());

  // The longest silence between the first sound heard and the last.
  std::size_t first = micData.size(), last = 0, zeros = 0, longest = 0;
  for (std::size_t i = 0; i < micData.size(); ++i) {
    if (micData[i] == 0.0f) continue;
    first = std::min(first, i);
    last = i;
  }
  for (std::size_t i = first; i <= last && i < micData.size(); ++i) {
    zeros = micData[i] == 0.0f ? zeros + 1 : 0;
    longest = std::max(longest, zeros);
  }
  ASSERT_LT(first, micData.size()) << "the microphone was never heard";
  const double holeMs = static_cast<double>(longest) / 48;
  std::printf("microphone: longest hole %.1f ms\n", holeMs);
  // The new stream hears the source from when it is made; what the old one
  // held covers the moments until then.
  EXPECT_LT(holeMs, 100.0) << "what the ended stream held was lost";
}

}  // namespace
}  // namespace quorbel
