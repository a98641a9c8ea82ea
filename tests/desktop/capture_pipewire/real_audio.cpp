#include "tests/desktop/capture_pipewire/real_audio.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/capture/audio_device_queries.h"
#include "platform/runloop/thread_queue.h"
#include "tests/desktop/capture/decoded_audio.h"

namespace quorbel::test {

namespace p = platform;

void RealAudio::SetUp() {
  daemon = std::make_unique<PipeWireDaemon>(dir / "pipewire");
  if (!daemon->ready()) {
    GTEST_SKIP() << "no PipeWire daemon could start on this machine: " << daemon->failure();
  }
  audio = p::PipeWireAudio::connect(5.0, [this](const std::string& line) {
    std::lock_guard lock(logMutex_);
    audioLog_.push_back(line);
  });
  ASSERT_TRUE(audio) << "the private daemon is up but did not answer";
  store.root = dir / "recordings";
  store.env.reports = log.reports();
  store.env.notifications = &center;
}

void RealAudio::TearDown() {
  children.clear();
  audio.reset();
  if (daemon) daemon->stop();
}

ChildProgram& RealAudio::tone(const std::string& mode, double hz, bool talk) {
  std::vector<std::string> argv{QUORBEL_PW_TONE, mode};
  if (hz > 0) argv.push_back(std::to_string(hz));
  if (hz > 0 && talk) argv.push_back("talk");
  children.push_back(std::make_unique<ChildProgram>(argv));
  return *children.back();
}

ChildProgram& RealAudio::feedMic(double hz, bool talk) {
  std::vector<std::string> argv{QUORBEL_MIC_FIFO_FEED, std::to_string(hz),
                                daemon->micFifo().string()};
  if (talk) argv.push_back("talk");
  children.push_back(std::make_unique<ChildProgram>(argv));
  return *children.back();
}

ChildProgram& RealAudio::pulseCall(double hz, const std::vector<std::string>& environment,
                                   const std::vector<std::string>& wrapper,
                                   const std::string& mode) {
  // Its far side keeps half a second queued in pipewire-pulse. With the
  // tens of milliseconds it asks for otherwise, a loaded machine that keeps
  // pipewire-pulse's main thread (not a realtime one) away that long lets
  // the stream run dry: the speakers, a stock recorder of its port and our
  // tap all fall silent at once, and these cases, about whose playback is
  // the far side, would judge that silence as a rough far side. A call app
  // starved that way has cases of its own (PipeWirePurity).
  std::vector<std::string> argv{"env", "PULSE_CALL_PLAYBACK_MS=500"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.insert(argv.end(), {QUORBEL_PULSE_CALL, std::to_string(hz), "Call"});
  if (!mode.empty()) argv.push_back(mode);
  children.push_back(std::make_unique<ChildProgram>(argv));
  return *children.back();
}

namespace {

// Where a WAV file's data chunk begins in `bytes`, and how long it says it
// is (0 while its writer has not finished the header); none without one.
std::optional<std::pair<std::size_t, std::uint32_t>> dataChunk(const std::vector<char>& bytes) {
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const bool data = std::memcmp(bytes.data() + at, "data", 4) == 0;
    at += 8;
    if (data) return std::make_pair(at, size);
    at += size + (size & 1);
  }
  return std::nullopt;
}

// The daemon's objects, as pw-dump lists them.
nlohmann::json graphNow() {
  std::string out;
  test::runCommand({"pw-dump"}, &out);
  return nlohmann::json::parse(out, nullptr, false);
}

std::string propOf(const nlohmann::json& object, const char* key) {
  const auto& props = object["info"]["props"];
  if (!props.is_object() || !props.contains(key)) return {};
  const auto& value = props[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The id of a port of `direction` ("in", "out") on a node `isNode` picks,
// named `port` (any port when empty); 0 when there is none yet.
std::uint32_t portOf(const nlohmann::json& graph,
                     const std::function<bool(const nlohmann::json&)>& isNode,
                     const std::string& direction, const std::string& port) {
  if (!graph.is_array()) return 0;
  std::set<std::string> nodes;
  for (const auto& object : graph) {
    if (object.value("type", "").ends_with(":Node") && isNode(object)) {
      nodes.insert(std::to_string(object.value("id", 0u)));
    }
  }
  for (const auto& object : graph) {
    if (!object.value("type", "").ends_with(":Port")) continue;
    if (nodes.contains(propOf(object, "node.id")) && propOf(object, "port.direction") == direction &&
        (port.empty() || propOf(object, "port.name") == port)) {
      return object.value("id", 0u);
    }
  }
  return 0;
}

std::vector<char> fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<float> readFloatWav(const std::filesystem::path& file) {
  const std::vector<char> bytes = fileBytes(file);
  std::vector<float> out;
  const auto chunk = dataChunk(bytes);
  if (!chunk) return out;
  const auto [at, size] = *chunk;
  const std::size_t end = size == 0 || at + size > bytes.size() ? bytes.size() : at + size;
  out.resize((end - at) / sizeof(float));
  std::memcpy(out.data(), bytes.data() + at, out.size() * sizeof(float));
  return out;
}

double RealAudio::recordSpeaker(const std::filesystem::path& file) {
  // A file of an earlier recorder would be taken for this one's until it
  // is opened anew.
  std::filesystem::remove(file);
  children.push_back(std::make_unique<ChildProgram>(std::vector<std::string>{
      "pw-record", "--target", "test-speaker", "-P", "{ stream.capture.sink = true }", "--rate",
      "48000", "--channels", "1", "--format", "f32", file.string()}));
  std::optional<std::size_t> header;
  if (!waitFor([&] {
        std::error_code ec;
        if (std::filesystem::file_size(file, ec) < 16384 || ec) return false;
        if (const auto chunk = dataChunk(fileBytes(file))) header = chunk->first;
        return header.has_value();
      })) {
    return -1;
  }
  // The time of a look less what the file held by then: never before its
  // first frame, and a look that followed a write closely is within a
  // cycle of it. The earliest of a few looks is the one to keep.
  double began = std::numeric_limits<double>::infinity();
  for (int look = 0; look < 10; ++look) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    const double now = steadySeconds();
    if (!ec && size > *header) {
      began = std::min(began, now - static_cast<double>(size - *header) / sizeof(float) / 48000.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  return std::isfinite(began) ? began : -1;
}

void RealAudio::stockRecorderOf(const AudioProcess& call, const std::filesystem::path& file) {
  children.push_back(std::make_unique<ChildProgram>(std::vector<std::string>{
      "pw-record", "--target", "0", "-P", "{ node.name = purity-reference }", "--rate", "48000",
      "--channels", "1", "--format", "f32", file.string()}));
  // The call app's playback node is the one its client, the process we
  // started, made.
  std::uint32_t appPort = 0;
  std::uint32_t refPort = 0;
  ASSERT_TRUE(waitFor([&] {
    const nlohmann::json graph = graphNow();
    std::set<std::string> clients;
    for (const auto& object : graph) {
      if (object.value("type", "").ends_with(":Client") &&
          propOf(object, "pipewire.sec.pid") == std::to_string(call.pid)) {
        clients.insert(std::to_string(object.value("id", 0u)));
      }
    }
    appPort = portOf(graph, [&](const nlohmann::json& node) {
      return clients.contains(propOf(node, "client.id")) &&
             propOf(node, "media.class") == "Stream/Output/Audio";
    }, "out", "output_FL");
    refPort = portOf(graph, [](const nlohmann::json& node) {
      return propOf(node, "node.name") == "purity-reference";
    }, "in", "");
    return appPort != 0 && refPort != 0;
  })) << "the call app's port or the stock recorder's never appeared";
  ASSERT_EQ(runCommand({"pw-link", std::to_string(appPort), std::to_string(refPort)}), 0);
}

void RealAudio::stockRecorderOfMicrophone(const std::filesystem::path& file) {
  children.push_back(std::make_unique<ChildProgram>(std::vector<std::string>{
      "pw-record", "--target", "test-microphone", "--rate", "48000", "--channels", "1",
      "--format", "f32", file.string()}));
}

double recordingBegan(const std::filesystem::path& file, const std::function<double()>& clock) {
  std::uintmax_t size = 0;
  double at = -1;
  const bool wrote = RealAudio::waitFor([&] {
    std::error_code ec;
    size = std::filesystem::file_size(file, ec);
    at = clock();
    return !ec && size > 16384;
  });
  if (!wrote) return -1;
  return at - static_cast<double>(size - 44) / sizeof(float) / 48000.0;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int pulseClientsNamed(const std::string& binary) {
  std::string out;
  runCommand({"pactl", "list", "short", "clients"}, &out);
  // "index\tdriver\tbinary" a line.
  const std::string field = "\t" + binary + "\n";
  int count = 0;
  for (auto at = out.find(field); at != std::string::npos; at = out.find(field, at + 1)) ++count;
  return count;
}

std::vector<std::string> RealAudio::audioLog() const {
  std::lock_guard lock(logMutex_);
  return audioLog_;
}

bool RealAudio::waitFor(const std::function<bool()>& ready, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool RealAudio::realtimeGranted() {
  rlimit limit{};
  return ::geteuid() == 0 || (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0);
}

bool RealAudio::aThreadOfOursRunsRealtime() {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string stat = readFile(it->path() / "stat");
    // The fields after the command name; the policy is the 41st of all.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 41 && rest >> field; ++i) {
      if (i == 41 && (field == "1" || field == "2")) return true;  // FIFO or RR
    }
  }
  return false;
}

std::optional<AudioProcess> RealAudio::processOf(pid_t pid, bool holder) const {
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

std::uint32_t RealAudio::processFlag(p::AudioObjectID process, std::uint32_t selector) const {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (audio->getPropertyData(process, {selector}, size, &value) != p::status::ok) return 0;
  return value;
}

CaptureEnvironment RealAudio::captureEnv() {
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

std::vector<double> blockPowers(const std::vector<float>& samples, int rate, double hz,
                                double fromSec, double toSec) {
  std::vector<double> out;
  const auto block = static_cast<std::size_t>(rate / 10);
  auto at = static_cast<std::size_t>(fromSec * rate);
  const auto end = std::min(samples.size(), static_cast<std::size_t>(toSec * rate));
  for (; at + block <= end; at += block) out.push_back(tonePower(samples, at, block, hz, rate));
  return out;
}

double shareAbove(const std::vector<double>& powers, double threshold) {
  if (powers.empty()) return 0;
  return static_cast<double>(std::count_if(powers.begin(), powers.end(),
                                           [&](double v) { return v > threshold; })) /
         static_cast<double>(powers.size());
}

double shareBelow(const std::vector<double>& powers, double threshold) {
  if (powers.empty()) return 0;
  return static_cast<double>(std::count_if(powers.begin(), powers.end(),
                                           [&](double v) { return v < threshold; })) /
         static_cast<double>(powers.size());
}

std::string powersText(const std::vector<double>& powers) {
  std::string out;
  for (double v : powers) out += std::to_string(v).substr(0, 4) + " ";
  return out;
}

}  // namespace quorbel::test
