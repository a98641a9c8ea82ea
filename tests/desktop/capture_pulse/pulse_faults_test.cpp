// The PulseAudio backend across the server's faults, on a real private
// server: a microphone whose source goes and comes back, a start racing
// the server's loss, and what the backend answers while the server is away.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "desktop/capture/audio_device_queries.h"
#include "tests/desktop/capture_pulse/real_pulse.h"

namespace quorbel {
namespace {

namespace p = platform;

class PulseFaults : public test::RealPulse {
 protected:
  // An aggregate on the speaker with one microphone and no tap, and an IO
  // proc that counts its cycles and notes the last one in which the
  // microphone was heard.
  struct Recorder {
    p::AudioObjectID aggregate = 0;
    p::AudioDeviceIOProcID proc = 0;
    std::atomic<std::int64_t> cycles{0};
    std::atomic<std::int64_t> lastHeard{-1};

    bool heardSince(std::int64_t cycle) const { return lastHeard.load() > cycle; }
    // Silent for the last quarter second (cycles of 20 ms).
    bool silent() const { return cycles.load() - lastHeard.load() > 12; }
  };

  void startRecorder(Recorder& r, const std::string& mic) {
    p::AggregateDeviceDescription d;
    d.uid = "com.quorbel.test.mic-" + mic;
    d.name = "quorbel test";
    d.mainSubDevice = "test-speaker";
    d.subDevices = {{"test-speaker", false}, {mic, false}};
    ASSERT_EQ(audio->createAggregateDevice(d, r.aggregate), p::status::ok);
    ASSERT_EQ(audio->createIOProcID(
                  r.aggregate,
                  [&r](const p::AudioTimeStamp&, const p::AudioBufferList& input,
                       const p::AudioTimeStamp&) {
                    const std::int64_t cycle = r.cycles.fetch_add(1);
                    if (input.numberBuffers < 1) return;
                    const auto* samples = static_cast<const float*>(input.buffers[0].data);
                    const std::size_t n = input.buffers[0].dataByteSize / sizeof(float);
                    float peak = 0;
                    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
                    if (peak > 0.05f) r.lastHeard.store(cycle);
                  },
                  r.proc),
              p::status::ok);
    ASSERT_EQ(audio->deviceStart(r.aggregate, r.proc), p::status::ok);
  }

  void stopRecorder(Recorder& r) {
    if (r.aggregate == 0) return;
    audio->destroyIOProcID(r.aggregate, r.proc);
    audio->destroyAggregateDevice(r.aggregate);
    r.aggregate = 0;
  }
};

// The microphone the user pinned goes away (a headset unplugged, a card
// switching profiles) and comes back under its name while the capture
// runs: it is recorded again, without the capture being made anew.
TEST_F(PulseFaults, AMicrophoneThatComesBackIsRecordedAgain) {
  const std::vector<std::string> load = {"pactl", "load-module", "module-sine-source",
                                         "source_name=pinned-mic", "frequency=500"};
  std::string module;
  ASSERT_EQ(test::runCommand(load, &module), 0);
  ASSERT_TRUE(waitFor([&] { return audioInputDevices(*audio).size() == 2; }));
  Recorder r;
  startRecorder(r, "pinned-mic");
  ASSERT_TRUE(waitFor([&] { return r.heardSince(-1); })) << "the microphone never reached us";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(test::runCommand({"pactl", "unload-module", "module-sine-source"}), 0);
    ASSERT_TRUE(waitFor([&] { return r.silent(); })) << "still heard with its source gone";
    const std::int64_t back = r.cycles.load();
    ASSERT_EQ(test::runCommand(load, &module), 0);
    EXPECT_TRUE(waitFor([&] { return r.heardSince(back); }))
        << "the microphone came back, and the capture stayed deaf to it";
  }
  stopRecorder(r);
}

// Whether a thread of ours waits on a lock (in the futex call).
bool waitsOnALock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  return (in >> call) && call == SYS_futex;
}

// Polls until `done` holds; false after `seconds`. For waits inside IO
// blocks and helper threads, where the fixture's waitFor's pace is too slow.
template <class F>
bool spinUntil(F done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A start asked for while the server was there, that reaches the backend's
// lock only after the backend saw the server go, must fail: answered ok, it
// would never run. Two captures steer the backend's thread: one blocks it
// while the server is stopped, so that the loss and the other's next cycle
// are due at once; in that cycle the start is asked for and waits for the
// lock, which the backend's thread gives up only after handling the loss.
TEST_F(PulseFaults, AStartThatRacesTheServersLossFailsRatherThanNeverRunning) {
  std::atomic<int> blockerCycles{0};
  std::atomic<int> parkerCycles{0};
  std::atomic<bool> armBlocker{false};
  std::atomic<bool> blockNext{false};
  std::atomic<bool> blocking{false};
  std::atomic<bool> release{false};
  std::atomic<bool> armParker{false};
  std::atomic<bool> go{false};
  std::atomic<pid_t> starter{0};
  std::atomic<bool> starterParked{false};
  std::atomic<bool> lossSeen{false};
  std::atomic<bool> parkedAtLoss{false};
  std::atomic<bool> started{false};
  std::atomic<p::OSStatus> answer{p::status::unspecified};

  auto own = p::PulseAudio::connect(5.0, [&](const std::string& line) {
    if (line.find("пропал") == std::string::npos) return;
    const pid_t tid = starter.load();
    parkedAtLoss = go.load() && tid != 0 && waitsOnALock(tid);
    lossSeen = true;
  });
  ASSERT_TRUE(own);
  auto make = [&](const std::string& uid, p::AudioDeviceIOBlock block,
                  p::AudioObjectID& aggregate, p::AudioDeviceIOProcID& proc) {
    p::AggregateDeviceDescription d;
    d.uid = uid;
    d.name = "quorbel test";
    d.mainSubDevice = "test-speaker";
    d.subDevices = {{"test-speaker", false}, {"test-microphone", false}};
    ASSERT_EQ(own->createAggregateDevice(d, aggregate), p::status::ok);
    ASSERT_EQ(own->createIOProcID(aggregate, std::move(block), proc), p::status::ok);
  };
  p::AudioObjectID blocker = 0, parker = 0, late = 0;
  p::AudioDeviceIOProcID blockerProc = 0, parkerProc = 0, lateProc = 0;
  make("com.quorbel.test.blocker",
       [&](const auto&, const auto&, const auto&) {
         ++blockerCycles;
         if (!blockNext.exchange(false)) return;
         blocking = true;
         spinUntil([&] { return release.load(); }, 20);
       },
       blocker, blockerProc);
  make("com.quorbel.test.parker",
       [&](const auto&, const auto&, const auto&) {
         ++parkerCycles;
         if (armBlocker.exchange(false)) {
           blockNext = true;
           // The blocker's next cycle comes before this one's next is due.
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         } else if (armParker.exchange(false)) {
           go = true;
           starterParked = spinUntil([&] { return waitsOnALock(starter.load()); }, 5);
         }
       },
       parker, parkerProc);
  make("com.quorbel.test.late", [](const auto&, const auto&, const auto&) {}, late, lateProc);

  std::thread starting([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    if (!spinUntil([&] { return go.load(); }, 30)) return;
    answer = own->deviceStart(late, lateProc);
    started = true;
  });
  ASSERT_EQ(own->deviceStart(blocker, blockerProc), p::status::ok);
  ASSERT_EQ(own->deviceStart(parker, parkerProc), p::status::ok);
  const bool running = waitFor([&] { return blockerCycles > 5 && parkerCycles > 5; });
  if (running) {
    armBlocker = true;
    if (waitFor([&] { return blocking.load(); })) {
      daemon->stop();  // waits until the server is gone
      armParker = true;
    }
  }
  release = true;
  go = go.load() || !running;
  const bool answered = spinUntil([&] { return started.load(); }, 20);
  if (!answered) go = true;
  starting.join();
  ASSERT_TRUE(running) << "the captures never ran";
  ASSERT_TRUE(answered) << "the start never answered";
  ASSERT_TRUE(waitFor([&] { return lossSeen.load(); })) << "the loss was never noticed";
  ASSERT_TRUE(starterParked) << "the start never waited for the backend's lock";
  if (!parkedAtLoss) {
    GTEST_SKIP() << "the start got the lock before the loss was handled: nothing raced";
  }
  EXPECT_NE(answer.load(), p::status::ok) << "a start on a server known gone answered ok";
  own->destroyAggregateDevice(late);
  own->destroyAggregateDevice(parker);
  own->destroyAggregateDevice(blocker);
}

// While the server is away the backend cannot say which processes there
// are: the list is unknown, not empty. Once the server is back and has told
// all it has, the list is read again.
TEST_F(PulseFaults, TheProcessListIsUnknownWhileTheServerIsAway) {
  const p::PropertyAddress processes{p::selector::processes, p::scope::global, p::kElementMain};
  std::uint32_t size = 0;
  EXPECT_EQ(audio->getPropertyDataSize(p::kAudioSystemObject, processes, size), p::status::ok);
  daemon->stop();
  ASSERT_TRUE(waitFor([&] { return !audio->connected(); }));
  EXPECT_EQ(audio->getPropertyDataSize(p::kAudioSystemObject, processes, size),
            p::status::notRunning);
  std::uint32_t ids[4];
  size = sizeof ids;
  EXPECT_EQ(audio->getPropertyData(p::kAudioSystemObject, processes, size, ids),
            p::status::notRunning);

  ASSERT_TRUE(daemon->start()) << daemon->failure();
  EXPECT_TRUE(waitFor([&] {
    return audio->getPropertyDataSize(p::kAudioSystemObject, processes, size) == p::status::ok;
  }, 20)) << "never listed again";
  EXPECT_TRUE(audio->connected());
}

}  // namespace
}  // namespace quorbel
