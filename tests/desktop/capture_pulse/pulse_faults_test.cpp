// The PulseAudio backend across the server's faults, on a real private
// server: a microphone whose source goes and comes back, and what the
// backend answers while the server is away.
#include <atomic>
#include <chrono>
#include <cmath>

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
