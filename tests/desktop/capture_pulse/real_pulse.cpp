#include "tests/desktop/capture_pulse/real_pulse.h"

#include <chrono>
#include <thread>

#include "desktop/capture/audio_device_queries.h"
#include "platform/runloop/thread_queue.h"

namespace quorbel::test {

namespace p = platform;

void RealPulse::SetUp() {
  daemon = std::make_unique<PulseDaemon>(dir / "pulse", micFromFifo);
  if (!daemon->ready()) {
    GTEST_SKIP() << "no PulseAudio server could start on this machine: " << daemon->failure();
  }
  audio = p::PulseAudio::connect(5.0, [this](const std::string& line) {
    std::lock_guard lock(logMutex_);
    audioLog_.push_back(line);
  });
  ASSERT_TRUE(audio) << "the private server is up but did not answer";
  store.root = dir / "recordings";
  store.env.reports = log.reports();
  store.env.notifications = &center;
}

void RealPulse::TearDown() {
  children.clear();
  audio.reset();
  if (daemon) daemon->stop();
}

ChildProgram& RealPulse::pulseCall(double hz, const std::string& name, const std::string& mode,
                                   const std::vector<std::string>& environment,
                                   const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.insert(argv.end(), {QUORBEL_PULSE_CALL, std::to_string(hz), name});
  if (!mode.empty()) argv.push_back(mode);
  children.push_back(std::make_unique<ChildProgram>(argv));
  return *children.back();
}

std::vector<std::string> RealPulse::audioLog() const {
  std::lock_guard lock(logMutex_);
  return audioLog_;
}

bool RealPulse::waitFor(const std::function<bool()>& ready, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<AudioProcess> RealPulse::processOf(pid_t pid, bool holder) const {
  for (std::uint32_t id : audioPropertyArray<std::uint32_t>(*audio, p::kAudioSystemObject,
                                                            p::selector::processes,
                                                            p::scope::global)) {
    std::int32_t found = -1;
    std::uint32_t size = sizeof found;
    if (audio->getPropertyData(id, {p::selector::processPID}, size, &found) != p::status::ok ||
        found != pid) {
      continue;
    }
    if (holder && processFlag(id, p::selector::processIsRunningInput) != 1) continue;
    return AudioProcess{id, found,
                        audioStringProperty(*audio, id, p::selector::processBundleID,
                                            p::scope::global)
                            .value_or("")};
  }
  return std::nullopt;
}

std::uint32_t RealPulse::processFlag(p::AudioObjectID process, std::uint32_t selector) const {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (audio->getPropertyData(process, {selector}, size, &value) != p::status::ok) return 0;
  return value;
}

p::AudioObjectID RealPulse::systemDevice(std::uint32_t selector) const {
  p::AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  if (audio->getPropertyData(p::kAudioSystemObject, {selector}, size, &id) != p::status::ok) return 0;
  return id;
}

CaptureEnvironment RealPulse::captureEnv() {
  CaptureEnvironment e;
  e.hal = audio.get();
  e.hostClock = &audio->hostClock();
  e.outputKeepAlive = &audio->outputKeepAlive();
  e.lidState = &audio->lidState();
  e.drainQueue = std::make_shared<p::ThreadQueue>("com.quorbel.capture.drain");
  e.reports = log.reports();
  e.store = &store;
  e.notifications = &center;
  e.pinnedMicUID = [] { return std::string(); };
  e.phoneMicHolders = [] { return std::vector<std::string>{}; };
  return e;
}

}  // namespace quorbel::test
