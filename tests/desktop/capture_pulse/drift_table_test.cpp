// A microphone whose clock is not the output's, on a real server of each
// backend: a source fed a ramp at 48000·(1+ppm/10⁶) frames per second
// beside a player of a second ramp on the speaker, both recorded through
// the backend's own tap, aggregate and IO block for a minute. Nothing of
// either ramp may be cut out or padded, and the two sides must stay the
// same distance apart. On PulseAudio the output keeps a clock of its own
// too (a pipe sink read at 48000·(1+ppm/10⁶) frames per second), and the
// recorder comes through what a user's machine does to it: its process
// stopped for 0.6 s twice (a machine that swaps), and a microphone that
// queued tens of seconds before the recording began. Each case runs in a
// process of its own with its own server, all cases of a backend at once:
// a minute of wall time, little CPU.
// On PipeWire the same table is a measurement to compare with, not a
// check: its test microphone (a pipe-tunnel source) is read on the graph's
// clock rather than the writer's, so a writer off the graph's pace fills
// or drains the pipe whatever the capture does, and a graph whose clients
// get no real-time priority misses cycles on a loaded machine.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/pulse/pulse_audio.h"
#include "tests/support/pipewire_daemon.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

namespace p = platform;

constexpr double rate = 48000;
constexpr int period = 4800;  // the ramps', in frames
constexpr double recordSeconds = 62;
// The followers find a device's pace within seconds; what a 5000 ppm
// device put off meanwhile is steered out within half a minute.
constexpr double settleSeconds = 30;

// A row: the microphone's and the output's clocks, and what happens on the
// way. The stalls row stops the recording process at 12 s and 24 s; the
// backlog row's microphone queued 20 s before the recording's stream was
// made (its source suspended, its writer blocked and then catching up).
enum class Event { none, stalls, backlog };
struct Row {
  const char* name;
  int micPpm;
  int outputPpm;
  Event event = Event::none;
};
const std::vector<Row> rows{
    {"mic -5000", -5000, 0},   {"mic -500", -500, 0},      {"mic 0", 0, 0},
    {"mic +500", 500, 0},      {"mic +5000", 5000, 0},     {"output -5000", 0, -5000},
    {"output +3000", 0, 3000}, {"output +5000", 0, 5000},  {"stalls", 0, 0, Event::stalls},
    {"backlog", 0, 0, Event::backlog}};
constexpr double stallSeconds = 0.6;
const std::vector<double> stallsAt{12, 24};  // from the case's start
constexpr int backlogSeconds = 20;

struct Outcome {
  bool ran = false;
  std::string why;  // when it did not
  int micFaults = 0, tapFaults = 0;
  double micFirstFaultAt = -1, tapFirstFaultAt = -1;
  double offsetRangeMs = 0;       // after settling
  double offsetRangeAllMs = 0;    // from both sides heard on
  // How far either side moved in the recording against its own device,
  // from both heard on: a hole or a cut that shifts what follows.
  double shiftMs = 0;
  double heardAfterSeconds = 0;  // both sides, from the start
  // How far a side's pace strays from its device's, over any second: what
  // steering does to its pitch. After settling, and from both heard on.
  double pitchPpm = 0;
  double pitchAllPpm = 0;
  double recordedSeconds = 0;
  double stoppedAfterSeconds = 0;  // from the start's return to the stop
  double cpuMsPerAudioSecond = 0;  // this process, the backend's threads
};

// One side's ramp: where it is cut or padded (a jump other than its wrap,
// or a millisecond or more of zeros), and its position in frames of the
// ramp fed, unwrapped, every 10 ms.
struct Side {
  int faults = 0;
  double firstFaultAt = -1;
  std::vector<std::pair<std::size_t, double>> position;  // recorded frame, fed frame
};

Side readSide(const std::vector<float>& x, std::size_t channels, std::size_t from, double ppm) {
  Side side;
  const double step = (1 + ppm / 1e6) / period;
  const std::size_t n = x.size() / channels;
  auto at = [&](std::size_t i) { return static_cast<double>(x[i * channels]); };
  // A wrap: from the top of the ramp to its bottom within a few frames (the
  // resampler's curve may take it in two or three steps).
  auto wrapNear = [&](std::size_t i) {
    for (std::size_t k = i > 4 ? i - 4 : 1; k <= i + 4 && k < n; ++k) {
      if (at(k) - at(k - 1) < -0.2) return true;
    }
    return false;
  };
  std::size_t zeros = 0;
  bool high = false;
  bool seenWrap = false;
  long long wraps = 0;
  auto fault = [&](std::size_t i) {
    if (side.faults++ == 0) side.firstFaultAt = static_cast<double>(i) / rate;
  };
  for (std::size_t i = from + 1; i < n; ++i) {
    zeros = at(i) == 0.0 ? zeros + 1 : 0;
    if (zeros == 48) fault(i);
    if (at(i) > 0.3) high = true;
    if (high && at(i) < -0.3) {
      high = false;
      ++wraps;
      seenWrap = true;
    }
    if (wrapNear(i)) continue;
    if (std::abs(at(i) - at(i - 1) - step) > 20.0 / period) fault(i);
    if (i % 480 == 0 && seenWrap && at(i) != 0.0) {
      const double phase = (at(i) + 0.5) * period;
      if (phase > 0.1 * period && phase < 0.9 * period) {
        side.position.emplace_back(i, static_cast<double>(wraps) * period + phase);
      }
    }
  }
  return side;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Outcome runCase(const std::string& backend, const Row& row) {
  Outcome o;
  const int ppm = row.micPpm;
  // The microphone's pace against the output's, which the recording keeps.
  const double micPpm = ((1 + row.micPpm / 1e6) / (1 + row.outputPpm / 1e6) - 1) * 1e6;
  test::TempDir dir;
  std::unique_ptr<test::PulseDaemon> pulse;
  std::unique_ptr<test::PipeWireDaemon> pipewire;
  std::filesystem::path fifo;
  std::shared_ptr<p::AudioHal> hal;
  if (backend == "pulse") {
    pulse = std::make_unique<test::PulseDaemon>(dir / "server", true, row.outputPpm != 0);
    if (!pulse->ready()) return o.why = "no PulseAudio server: " + pulse->failure(), o;
    fifo = pulse->micFifo();
    hal = p::PulseAudio::connect(5.0);
  } else {
    pipewire = std::make_unique<test::PipeWireDaemon>(dir / "server");
    if (!pipewire->ready()) return o.why = "no PipeWire daemon: " + pipewire->failure(), o;
    fifo = pipewire->micFifo();
    hal = p::PipeWireAudio::connect(5.0);
  }
  if (!hal) return o.why = "the backend did not connect", o;
  std::unique_ptr<test::ChildProgram> output;
  if (row.outputPpm != 0) {
    output = std::make_unique<test::ChildProgram>(std::vector<std::string>{
        QUORBEL_DRIFT_FEED, "drain", std::to_string(row.outputPpm), pulse->speakerFifo().string()});
  }
  std::vector<std::string> feed{QUORBEL_DRIFT_FEED, std::to_string(ppm), fifo.string()};
  if (row.event == Event::backlog) {
    std::string quiet;
    if (test::runCommand({"pactl", "suspend-source", "test-microphone", "1"}, &quiet) != 0) {
      return o.why = "the microphone could not be suspended", o;
    }
    feed.push_back(std::to_string(backlogSeconds));
  }
  test::ChildProgram mic(feed);
  test::ChildProgram speaker(
      {"sh", "-c",
       std::string("exec \"$0\" reader - | exec pacat --raw --format=s16le --rate=48000 "
                   "--channels=1 --latency-msec=300"),
       QUORBEL_DRIFT_FEED});

  const auto frames = static_cast<std::size_t>((recordSeconds + 2) * rate);
  std::vector<float> micData(frames, 0.0f);
  std::vector<float> tapData(2 * frames, 0.0f);
  std::atomic<std::size_t> filled{0};
  p::TapDescription tap = p::TapDescription::stereoGlobalExcluding({});
  p::AudioObjectID tapID = 0;
  // The speaker and microphone take a moment to be listed.
  p::OSStatus made = p::status::unspecified;
  p::AudioObjectID aggregate = 0;
  for (int attempt = 0; attempt < 100 && made != p::status::ok; ++attempt) {
    if (tapID == 0 && hal->createProcessTap(tap, tapID) != p::status::ok) tapID = 0;
    p::AggregateDeviceDescription description;
    description.uid = "com.quorbel.test.drift";
    description.mainSubDevice = "test-speaker";
    description.subDevices = {{"test-speaker", false}, {"test-microphone", true}};
    description.taps = {{tap.uuid, true}};
    if (tapID != 0) made = hal->createAggregateDevice(description, aggregate);
    if (made != p::status::ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (made != p::status::ok) return o.why = "no aggregate: " + std::to_string(made), o;
  p::AudioDeviceIOProcID proc = 0;
  auto block = [&](const p::AudioTimeStamp&, const p::AudioBufferList& list,
                   const p::AudioTimeStamp&) {
    if (list.numberBuffers < 2) return;
    const auto& m = list.buffers[0];
    const auto& t = list.buffers[1];
    const std::size_t n = m.dataByteSize / sizeof(float);
    const std::size_t at = filled.load();
    const std::size_t fit = std::min(n, frames - at);
    const auto* mf = static_cast<const float*>(m.data);
    const auto* tf = static_cast<const float*>(t.data);
    std::copy(mf, mf + fit, micData.data() + at);
    std::copy(tf, tf + 2 * fit, tapData.data() + 2 * at);
    filled.store(at + fit);
  };
  if (hal->createIOProcID(aggregate, block, proc) != p::status::ok) return o.why = "no proc", o;
  const double cpuBefore = cpuSeconds();
  if (hal->deviceStart(aggregate, proc) != p::status::ok) return o.why = "no start", o;
  const auto started = std::chrono::steady_clock::now();
  bool resumed = true;
  if (row.event == Event::backlog) {
    // Read again once the recording's stream is there: the queue comes at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string quiet;
    resumed = test::runCommand({"pactl", "suspend-source", "test-microphone", "0"}, &quiet) == 0;
  }
  std::this_thread::sleep_until(started + std::chrono::milliseconds(static_cast<int>(recordSeconds * 1000)));
  o.stoppedAfterSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  hal->deviceStop(aggregate, proc);
  const double cpu = cpuSeconds() - cpuBefore;
  hal->destroyIOProcID(aggregate, proc);
  hal->destroyAggregateDevice(aggregate);
  hal->destroyProcessTap(tapID);
  if (!resumed) return o.why = "the microphone could not be resumed", o;
  const std::size_t n = filled.load();
  micData.resize(n);
  tapData.resize(2 * n);
  // On the output's clock, as the stop was timed.
  o.recordedSeconds = static_cast<double>(n) / (rate * (1 + row.outputPpm / 1e6));
  if (const char* dump = std::getenv("QUORBEL_DRIFT_DUMP")) {
    const std::string name = std::string(dump) + "/" + backend + "-" + row.name;
    std::ofstream(name + ".mic", std::ios::binary)
        .write(reinterpret_cast<const char*>(micData.data()),
               static_cast<std::streamsize>(micData.size() * sizeof(float)));
    std::ofstream(name + ".tap", std::ios::binary)
        .write(reinterpret_cast<const char*>(tapData.data()),
               static_cast<std::streamsize>(tapData.size() * sizeof(float)));
  }
  o.cpuMsPerAudioSecond = n > 0 ? cpu * 1000 / o.recordedSeconds : 0;

  // From where both sides are heard on (the player and the source take a
  // moment to start), to the end.
  std::size_t from = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (micData[i] != 0.0f && tapData[2 * i] != 0.0f) {
      from = i + static_cast<std::size_t>(0.1 * rate);
      break;
    }
  }
  if (from == 0 || from > n / 2) return o.why = "the sides were never both heard", o;
  o.heardAfterSeconds = static_cast<double>(from) / rate - 0.1;
  const Side micSide = readSide(micData, 1, from, micPpm);
  const Side tapSide = readSide(tapData, 2, from, 0);
  o.micFaults = micSide.faults;
  o.tapFaults = tapSide.faults;
  o.micFirstFaultAt = micSide.firstFaultAt;
  o.tapFirstFaultAt = tapSide.firstFaultAt;
  // Each side's fed frame as the moment its device made it; the two sides'
  // offset is how far apart the same moment lies in the recording.
  std::map<std::size_t, double> tapAt;
  const double outputRate = rate * (1 + row.outputPpm / 1e6);
  for (const auto& [frame, fed] : tapSide.position) tapAt[frame] = fed / outputRate;
  double lo = 1e9, hi = -1e9, loAll = 1e9, hiAll = -1e9;
  std::pair<double, double> micLag{1e9, -1e9}, tapLag{1e9, -1e9};
  for (const auto& [frame, fed] : micSide.position) {
    auto t = tapAt.find(frame);
    if (t == tapAt.end()) continue;
    const double micMade = fed / (rate * (1 + ppm / 1e6));
    const double offset = micMade - t->second;
    // Both sides against where the recording put them, on the output's clock.
    const double recorded = static_cast<double>(frame) / outputRate;
    micLag.first = std::min(micLag.first, recorded - micMade);
    micLag.second = std::max(micLag.second, recorded - micMade);
    tapLag.first = std::min(tapLag.first, recorded - t->second);
    tapLag.second = std::max(tapLag.second, recorded - t->second);
    loAll = std::min(loAll, offset);
    hiAll = std::max(hiAll, offset);
    if (static_cast<double>(frame) / rate >= settleSeconds) {
      lo = std::min(lo, offset);
      hi = std::max(hi, offset);
    }
  }
  // Each side's pace over every second against its device's.
  auto pitch = [&](const Side& side, double ppmFed, double fromSeconds) {
    std::map<std::size_t, double> at(side.position.begin(), side.position.end());
    double worst = 0;
    for (const auto& [frame, fed] : at) {
      if (static_cast<double>(frame) / rate < fromSeconds) continue;
      auto later = at.find(frame + static_cast<std::size_t>(rate));
      if (later == at.end()) continue;
      const double pace = (later->second - fed) / rate / (1 + ppmFed / 1e6);
      worst = std::max(worst, std::abs(pace - 1) * 1e6);
    }
    return worst;
  };
  o.pitchPpm = std::max(pitch(micSide, micPpm, settleSeconds), pitch(tapSide, 0, settleSeconds));
  const double heard = static_cast<double>(from) / rate;
  o.pitchAllPpm = std::max(pitch(micSide, micPpm, heard), pitch(tapSide, 0, heard));
  o.shiftMs = std::max(micLag.second - micLag.first, tapLag.second - tapLag.first) * 1000;
  o.offsetRangeMs = (hi - lo) * 1000;
  o.offsetRangeAllMs = (hiAll - loAll) * 1000;
  o.ran = true;
  return o;
}

// A case as a child process of this test program.
TEST(DriftCase, One) {
  const char* spec = std::getenv("QUORBEL_DRIFT_CASE");
  if (spec == nullptr) GTEST_SKIP() << "run by the drift tables";
  std::istringstream in(spec);
  std::string backend, out;
  std::size_t row = 0;
  in >> backend >> row >> out;
  const Outcome o = runCase(backend, rows.at(row));
  std::ofstream file(out);
  file << o.ran << ' ' << o.micFaults << ' ' << o.tapFaults << ' ' << o.micFirstFaultAt << ' '
       << o.tapFirstFaultAt << ' ' << o.offsetRangeMs << ' ' << o.offsetRangeAllMs << ' '
       << o.recordedSeconds << ' ' << o.cpuMsPerAudioSecond << ' ' << o.stoppedAfterSeconds << ' '
       << o.pitchPpm << ' ' << o.pitchAllPpm << ' ' << o.shiftMs << ' ' << o.heardAfterSeconds << '\n'
       << o.why << '\n';
}

void runTable(const std::string& backend, bool check) {
  test::TempDir dir;
  // PipeWire's rows: its microphone's clock only.
  std::vector<std::size_t> ran;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (backend == "pulse" || (rows[i].outputPpm == 0 && rows[i].event == Event::none)) ran.push_back(i);
  }
  std::vector<pid_t> children;
  pid_t stalled = 0;
  for (std::size_t i : ran) {
    const std::string spec =
        backend + " " + std::to_string(i) + " " + (dir / (std::to_string(i) + ".out")).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QUORBEL_DRIFT_CASE", spec.c_str(), 1);
      ::execl("/proc/self/exe", "drift-case", "--gtest_filter=DriftCase.One", nullptr);
      ::_exit(127);
    }
    children.push_back(pid);
    if (rows[i].event == Event::stalls) stalled = pid;
  }
  if (stalled != 0) {
    const auto forked = std::chrono::steady_clock::now();
    for (double at : stallsAt) {
      std::this_thread::sleep_until(forked + std::chrono::milliseconds(static_cast<int>(at * 1000)));
      ::kill(stalled, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(stallSeconds * 1000)));
      ::kill(stalled, SIGCONT);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::printf("%-8s %-13s %10s %10s %14s %14s %13s %13s %9s %9s %9s %16s\n", "server", "case",
              "mic-faults", "tap-faults", "offset-ms>30s", "offset-ms-all", "pitch-ppm>30s",
              "pitch-ppm-all", "shift-ms", "heard-s", "seconds", "cpu-ms/audio-s");
  for (std::size_t i : ran) {
    const Row& row = rows[i];
    std::ifstream in(dir / (std::to_string(i) + ".out"));
    Outcome o;
    in >> o.ran >> o.micFaults >> o.tapFaults >> o.micFirstFaultAt >> o.tapFirstFaultAt >>
        o.offsetRangeMs >> o.offsetRangeAllMs >> o.recordedSeconds >> o.cpuMsPerAudioSecond >>
        o.stoppedAfterSeconds >> o.pitchPpm >> o.pitchAllPpm >> o.shiftMs >> o.heardAfterSeconds;
    in.ignore();
    std::getline(in, o.why);
    if (!o.ran) {
      if (o.why.rfind("no PulseAudio server", 0) == 0 || o.why.rfind("no PipeWire daemon", 0) == 0) {
        GTEST_SKIP() << o.why;
      }
      ADD_FAILURE() << row.name << " did not run: " << o.why;
      continue;
    }
    std::printf("%-8s %-13s %10d %10d %14.2f %14.2f %13.0f %13.0f %9.2f %9.2f %9.1f %16.2f\n",
                backend.c_str(), row.name, o.micFaults, o.tapFaults, o.offsetRangeMs,
                o.offsetRangeAllMs, o.pitchPpm, o.pitchAllPpm, o.shiftMs, o.heardAfterSeconds,
                o.recordedSeconds, o.cpuMsPerAudioSecond);
    if (!check) continue;
    EXPECT_EQ(o.micFaults, 0) << row.name << ": microphone cut or padded, first at "
                              << o.micFirstFaultAt << " s";
    EXPECT_EQ(o.tapFaults, 0) << row.name << ": far side cut or padded, first at "
                              << o.tapFirstFaultAt << " s";
    EXPECT_LT(o.offsetRangeMs, 20.0) << row.name << ": the sides moved apart";
    // A side's pitch is its device's: the steering adds no more than a
    // narrow-band measure of a second or a listener would miss (1000 ppm is
    // under two cents). An output off the system's clock adds to both sides
    // what the recording's pace is still off from it: a few hundred ppm at
    // half a minute, less later.
    EXPECT_LT(o.pitchPpm, row.outputPpm == 0 ? 1000.0 : 1500.0) << row.name << ": a side's pitch wavered";
    EXPECT_GT(o.recordedSeconds, recordSeconds - 2);
    // Every stream is heard up to a quarter second after it was captured: what it
    // still held at the stop goes into the recording, not away with it
    // (and, by the checks above, as the ramp's unbroken continuation).
    EXPECT_GT(o.recordedSeconds, o.stoppedAfterSeconds + 0.1)
        << row.name << ": what the streams held at the stop was dropped";
    if (row.event != Event::none) {
      // Nothing after the stalls or the backlog is late, early or apart.
      EXPECT_LT(o.shiftMs, 20.0) << row.name << ": a side moved in the recording";
      EXPECT_LT(o.offsetRangeAllMs, 20.0) << row.name << ": the sides moved apart";
      EXPECT_LT(o.heardAfterSeconds, 3.0) << row.name << ": a side was heard late";
    }
  }
}

TEST(DriftTable, PulseAudioFollowsTheOutputsClock) { runTable("pulse", true); }
TEST(DriftTable, PipeWireForComparison) { runTable("pipewire", false); }

}  // namespace
}  // namespace quorbel
