// The audio HAL both servers share: taps, aggregates and IO procs are kept
// here, and every property read is answered from them and from what the
// server's driver read of its server.
#include "platform/audio/server_audio.h"

#include <algorithm>
#include <cstring>

#include "platform/audio/property_value.h"
#include "platform/audio/server_driver.h"

namespace quorbel::platform {

namespace {

class ServerMicAuthorization final : public MicAuthorization {
 public:
  // The server itself asks nobody: a desktop without a portal in front of
  // it lets every local client record.
  Status status() const override { return Status::authorized; }
  void request(std::function<void(bool)> done) override {
    if (done) done(true);
  }
};

struct Reader {
  const AudioServerDriver& s;

  OSStatus system(const PropertyAddress& a, PropertyValue& v) const {
    switch (a.selector) {
      case selector::devices: {
        std::vector<AudioObjectID> ids = s.deviceIDsLocked();
        for (const auto& [id, aggregate] : s.aggregates) {
          if (!aggregate.isPrivate && !s.goneWithServerLocked(id)) ids.push_back(id);
        }
        setArray(v, ids);
        return status::ok;
      }
      case selector::processes: {
        // With no server answering the list is unknown, not empty.
        if (!s.caughtUp) return status::notRunning;
        std::vector<AudioObjectID> ids;
        for (const auto& [id, facts] : s.processListLocked()) ids.push_back(id);
        setArray(v, ids);
        return status::ok;
      }
      case selector::defaultOutputDevice:
        setScalar(v, s.defaultDeviceLocked(true));
        return status::ok;
      case selector::defaultInputDevice:
        setScalar(v, s.defaultDeviceLocked(false));
        return status::ok;
      case selector::name:
        setText(v, std::string(s.serverName()));
        return status::ok;
      default:
        return status::unknownProperty;
    }
  }

  // What a device, or an aggregate, answers.
  struct DeviceView {
    std::optional<std::string> uid;
    std::string name;
    std::optional<std::uint32_t> transport;
    // The channels of each buffer, by scope.
    std::vector<std::uint32_t> input;
    std::vector<std::uint32_t> output;
    // An aggregate's output has no format of its own.
    bool outputFormat = true;
    double rate = 48000;
    bool running = false;
    bool alive = true;
  };

  static DeviceView viewOf(const ServerDevice& d) {
    DeviceView view{d.uid, d.name, d.transport, {}, {}, true, d.rate, d.running, true};
    (d.sink ? view.output : view.input).push_back(d.channels);
    return view;
  }

  // Input buffers of an aggregate: one mono buffer per source sub-device,
  // then a stereo buffer per tap.
  std::vector<std::uint32_t> aggregateInputs(const AggregateDeviceDescription& d) const {
    std::vector<std::uint32_t> out;
    for (const auto& sub : d.subDevices) {
      const auto device = s.deviceByNameLocked(sub.uid);
      if (device && !device->sink) out.push_back(1);
    }
    for (const auto& tapRef : d.taps) {
      for (const auto& [id, tap] : s.taps) {
        if (tap.uuid == tapRef.uid) {
          out.push_back(tap.stereo ? 2 : 1);
          break;
        }
      }
    }
    return out;
  }

  DeviceView viewOf(AudioObjectID id, const AggregateDeviceDescription& d) const {
    const std::optional<ServerDevice> main = s.clockDeviceLocked(d.mainSubDevice);
    DeviceView view;
    view.uid = d.uid;
    view.name = d.name;
    view.transport = transport::aggregate;
    view.input = aggregateInputs(d);
    if (main && main->sink) view.output.push_back(main->channels);
    view.outputFormat = false;
    view.rate = main ? main->rate : s.fallbackRateLocked();
    for (const auto& [procID, proc] : s.procs) {
      view.running = view.running || (proc.device == id && proc.capture != nullptr);
    }
    view.alive = main.has_value();
    return view;
  }

  static OSStatus device(const DeviceView& d, const PropertyAddress& a, PropertyValue& v) {
    switch (a.selector) {
      case selector::deviceUID:
        setText(v, d.uid);
        return status::ok;
      case selector::name:
        setText(v, d.name);
        return status::ok;
      case selector::transportType:
        if (d.transport) {
          setScalar(v, *d.transport);
          return status::ok;
        }
        return status::unknownProperty;
      case selector::streamConfiguration: {
        if (a.scope == scope::global) return status::unknownProperty;
        std::vector<AudioBuffer> buffers;
        for (std::uint32_t channels : a.scope == scope::input ? d.input : d.output) {
          buffers.push_back({channels, 0, nullptr});
        }
        v.bytes = encodeStreamConfiguration(buffers);
        return status::ok;
      }
      case selector::availableNominalRates:
        setArray(v, std::vector<AudioValueRange>{{d.rate, d.rate}});
        return status::ok;
      case selector::nominalSampleRate:
        setScalar(v, d.rate);
        return status::ok;
      case selector::streamFormat: {
        const std::vector<std::uint32_t>* config =
            a.scope == scope::input                     ? &d.input
            : a.scope == scope::output && d.outputFormat ? &d.output
                                                         : nullptr;
        if (config == nullptr || config->empty()) return status::unknownProperty;
        setScalar(v, floatFormat(d.rate, config->front()));
        return status::ok;
      }
      case selector::isRunningSomewhere:
        setScalar(v, static_cast<std::uint32_t>(d.running ? 1 : 0));
        return status::ok;
      case selector::isAlive:
        setScalar(v, std::uint32_t{d.alive ? 1u : 0u});
        return status::ok;
      default:
        return status::unknownProperty;
    }
  }

  static OSStatus process(const audio_graph::ProcessFacts& p, const PropertyAddress& a,
                          PropertyValue& v) {
    switch (a.selector) {
      case selector::processPID:
        setScalar(v, p.pid);
        return status::ok;
      case selector::processBundleID:
        setText(v, p.bundleID);
        return status::ok;
      case selector::processIsRunning:
        setScalar(v, static_cast<std::uint32_t>(p.runningInput || p.runningOutput ? 1 : 0));
        return status::ok;
      case selector::processIsRunningInput:
        setScalar(v, static_cast<std::uint32_t>(p.runningInput ? 1 : 0));
        return status::ok;
      case selector::processIsRunningOutput:
        setScalar(v, static_cast<std::uint32_t>(p.runningOutput ? 1 : 0));
        return status::ok;
      case selector::processDevices: {
        if (a.scope != scope::input) return status::unknownProperty;
        setArray(v, std::vector<AudioObjectID>(p.inputDevices.begin(), p.inputDevices.end()));
        return status::ok;
      }
      default:
        return status::unknownProperty;
    }
  }

  OSStatus read(AudioObjectID object, const PropertyAddress& a, PropertyValue& v) const {
    if (!isGlobalish(a.scope) || a.element != kElementMain) return status::unknownProperty;
    if (object == kAudioSystemObject) return system(a, v);
    if (object == kAudioObjectUnknown) return status::badObject;
    if (s.goneWithServerLocked(object)) return status::badObject;
    if (auto it = s.aggregates.find(object); it != s.aggregates.end()) {
      return device(viewOf(object, it->second), a, v);
    }
    if (auto it = s.taps.find(object); it != s.taps.end()) {
      if (a.selector == selector::tapUID) {
        setText(v, it->second.uuid);
        return status::ok;
      }
      if (a.selector == selector::name) {
        setText(v, it->second.name);
        return status::ok;
      }
      return status::unknownProperty;
    }
    if (object >= 0x40000000 && object < 0x60000000) {
      for (const auto& [id, facts] : s.processListLocked()) {
        if (id == object) return process(facts, a, v);
      }
      return status::badObject;
    }
    if (const auto d = s.deviceLocked(object)) return device(viewOf(*d), a, v);
    return status::badObject;
  }
};

}  // namespace

// ---- the driver's shared part ----

void AudioServerDriver::watchServer(const std::string& queueName, const std::string& socket) {
  reconnectQueue = std::make_unique<ThreadQueue>(queueName);
  reconnector = std::make_unique<Reconnector>(*reconnectQueue, [this] { return reconnect(); });
  socketWatch = std::make_unique<SocketWatch>(
      std::vector<std::string>{socket},
      [watched = reconnector.get()] { watched->serverAppeared(); });
}

bool AudioServerDriver::connectFirst(double timeout) {
  {
    ServerLoopLock lock(*this);
    if (!openLocked(timeout)) return false;
  }
  const std::uint64_t opened = currentGeneration();
  keepAlive = makeKeepAlive();
  auth = std::make_unique<ServerMicAuthorization>();
  if (!catchUp(timeout)) return false;
  markCaughtUp(opened);
  return true;
}

bool AudioServerDriver::reconnect() {
  {
    ServerLoopLock lock(*this);
    closeLocked();
    if (!openLocked(2.0)) return false;
  }
  const std::uint64_t opened = currentGeneration();
  if (catchUp(2.0)) {
    markCaughtUp(opened);
    if (log) log(std::string("звук: ") + serverName() + " вернулся, снова на связи");
    return true;
  }
  ServerLoopLock lock(*this);
  closeLocked();
  return false;
}

void ProcessesNotice::set(std::function<void()> changed) {
  auto next = changed ? std::make_shared<const std::function<void()>>(std::move(changed)) : nullptr;
  std::lock_guard lock(mutex_);
  changed_ = std::move(next);
}

void ProcessesNotice::tell() const {
  std::shared_ptr<const std::function<void()>> changed;
  {
    std::lock_guard lock(mutex_);
    changed = changed_;
  }
  if (changed) (*changed)();
}

void AudioServerDriver::lost() {
  if (log) log(std::string("звук: ") + serverName() + " пропал, ждём его возвращения");
  processesChanged.tell();
  if (reconnector) reconnector->lost();
}

void AudioServerDriver::shutDown() {
  socketWatch.reset();
  if (reconnector) reconnector->stop();
  reconnectQueue.reset();
  const std::vector<std::shared_ptr<void>> captures = runningCaptures();
  keepAlive.reset();
  ServerLoopLock lock(*this);
  for (const auto& capture : captures) stopCaptureLocked(capture);
  closeLocked();
}

void AudioServerDriver::markCaughtUp(std::uint64_t of) {
  {
    std::lock_guard lock(mutex);
    caughtUp = connected && generation == of;
  }
  // The list was unknown until now.
  processesChanged.tell();
}

std::uint64_t AudioServerDriver::currentGeneration() const {
  std::lock_guard lock(mutex);
  return generation;
}

bool AudioServerDriver::goneWithServerLocked(AudioObjectID object) const {
  auto it = madeOn.find(object);
  return it != madeOn.end() && (!connected || it->second != generation);
}

std::vector<std::shared_ptr<void>> AudioServerDriver::runningCaptures() const {
  std::lock_guard lock(mutex);
  std::vector<std::shared_ptr<void>> out;
  for (const auto& [id, proc] : procs) {
    if (proc.capture) out.push_back(proc.capture);
  }
  return out;
}

std::vector<std::pair<AudioObjectID, audio_graph::ProcessFacts>>
AudioServerDriver::processListLocked() const {
  auto facts = processesLocked();
  std::erase_if(processIDs, [&](const auto& entry) {
    return std::none_of(facts.begin(), facts.end(),
                        [&](const audio_graph::ProcessFacts& p) { return p.key == entry.first; });
  });
  std::vector<std::pair<AudioObjectID, audio_graph::ProcessFacts>> out;
  for (auto& p : facts) {
    auto [it, fresh] = processIDs.try_emplace(p.key, 0);
    if (fresh) it->second = nextProcessID++;
    out.emplace_back(it->second, std::move(p));
  }
  return out;
}

// ---- the HAL ----

ServerAudio::ServerAudio(std::unique_ptr<AudioServerDriver> driver) : driver_(std::move(driver)) {}

ServerAudio::~ServerAudio() = default;

std::optional<ConnectedAudio> connectedParts(const std::shared_ptr<ServerAudio>& audio) {
  if (!audio) return std::nullopt;
  return ConnectedAudio{audio, AudioSystem{*audio, audio->hostClock(), audio->outputKeepAlive(),
                                           audio->micAuthorization(), audio->lidState()}};
}

bool ServerAudio::connected() const {
  std::lock_guard lock(driver_->mutex);
  return driver_->connected;
}

bool ServerAudio::sync(double timeout) { return driver_->sync(timeout); }

HostClock& ServerAudio::hostClock() { return SystemHostClock::shared(); }
OutputKeepAlive& ServerAudio::outputKeepAlive() { return *driver_->keepAlive; }
MicAuthorization& ServerAudio::micAuthorization() { return *driver_->auth; }
LidState& ServerAudio::lidState() { return driver_->lid; }

bool ServerAudio::hasProperty(AudioObjectID object, const PropertyAddress& address) const {
  std::lock_guard lock(driver_->mutex);
  PropertyValue value;
  const OSStatus result = Reader{*driver_}.read(object, address, value);
  return result != status::unknownProperty && result != status::badObject;
}

OSStatus ServerAudio::getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                          std::uint32_t& size) const {
  std::lock_guard lock(driver_->mutex);
  PropertyValue value;
  return answerSize(Reader{*driver_}.read(object, address, value), value, size);
}

OSStatus ServerAudio::getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                      std::uint32_t& size, void* data) const {
  std::lock_guard lock(driver_->mutex);
  PropertyValue value;
  return answerData(Reader{*driver_}.read(object, address, value), value, size, data);
}

OSStatus ServerAudio::getPropertyString(AudioObjectID object, const PropertyAddress& address,
                                        std::optional<std::string>& text) const {
  std::lock_guard lock(driver_->mutex);
  PropertyValue value;
  return answerString(Reader{*driver_}.read(object, address, value), value, text);
}

OSStatus ServerAudio::setPropertyData(AudioObjectID object, const PropertyAddress& address,
                                      std::uint32_t size, const void* data) {
  if (object != kAudioSystemObject || (address.selector != selector::defaultOutputDevice &&
                                       address.selector != selector::defaultInputDevice)) {
    if (address.selector == selector::nominalSampleRate) return status::illegalOperation;
    return status::unknownProperty;
  }
  if (size != sizeof(AudioObjectID)) return status::badPropertySize;
  AudioObjectID id = 0;
  std::memcpy(&id, data, sizeof id);
  const bool output = address.selector == selector::defaultOutputDevice;
  AudioServerDriver& s = *driver_;
  ServerLoopLock loopLock(s);
  std::string uid;
  {
    std::lock_guard lock(s.mutex);
    const auto device = s.deviceLocked(id);
    if (!device || device->sink != output) return status::badDevice;
    uid = device->uid.value_or("");
  }
  return s.setDefaultDevice(output, uid);
}

// ---- taps and aggregates: descriptions only until a proc starts ----

OSStatus ServerAudio::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
  AudioServerDriver& s = *driver_;
  std::lock_guard lock(s.mutex);
  tap = 0;
  if (!s.connected) return status::notRunning;
  tap = s.nextObjectID++;
  s.taps[tap] = description;
  s.madeOn[tap] = s.generation;
  return status::ok;
}

OSStatus ServerAudio::destroyProcessTap(AudioObjectID tap) {
  AudioServerDriver& s = *driver_;
  std::lock_guard lock(s.mutex);
  s.madeOn.erase(tap);
  return s.taps.erase(tap) == 1 ? status::ok : status::badObject;
}

OSStatus ServerAudio::createAggregateDevice(const AggregateDeviceDescription& description,
                                            AudioObjectID& device) {
  AudioServerDriver& s = *driver_;
  std::lock_guard lock(s.mutex);
  device = 0;
  if (!s.connected) return status::notRunning;
  if (description.uid.empty()) return status::illegalOperation;
  for (const auto& [id, aggregate] : s.aggregates) {
    if (aggregate.uid == description.uid) return status::illegalOperation;
  }
  if (!s.clockDeviceLocked(description.mainSubDevice)) return status::badDevice;
  device = s.nextObjectID++;
  s.aggregates[device] = description;
  s.madeOn[device] = s.generation;
  return status::ok;
}

OSStatus ServerAudio::destroyAggregateDevice(AudioObjectID device) {
  AudioServerDriver& s = *driver_;
  std::vector<AudioDeviceIOProcID> procs;
  {
    std::lock_guard lock(s.mutex);
    if (!s.aggregates.contains(device)) return status::badObject;
    for (const auto& [id, proc] : s.procs) {
      if (proc.device == device) procs.push_back(id);
    }
  }
  for (AudioDeviceIOProcID id : procs) destroyIOProcID(device, id);
  std::lock_guard lock(s.mutex);
  s.aggregates.erase(device);
  s.madeOn.erase(device);
  return status::ok;
}

OSStatus ServerAudio::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                     AudioDeviceIOProcID& proc) {
  AudioServerDriver& s = *driver_;
  std::lock_guard lock(s.mutex);
  proc = 0;
  if (!s.aggregates.contains(device)) return status::badDevice;
  if (!block) return status::illegalOperation;
  proc = s.nextProc++;
  s.procs[proc] = {device, std::make_shared<AudioDeviceIOBlock>(std::move(block)), nullptr};
  return status::ok;
}

OSStatus ServerAudio::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
  const OSStatus stopped = deviceStop(device, proc);
  if (stopped != status::ok) return stopped;
  std::lock_guard lock(driver_->mutex);
  driver_->procs.erase(proc);
  return status::ok;
}

OSStatus ServerAudio::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
  AudioServerDriver& s = *driver_;
  CapturePlan plan;
  // The connection is lost and made again under the loop's lock: holding it
  // from the checks to the start, the capture starts on the server it was
  // planned for, or the start fails.
  ServerLoopLock loopLock(s);
  {
    std::lock_guard lock(s.mutex);
    auto it = s.procs.find(proc);
    if (it == s.procs.end() || it->second.device != device) return status::badObject;
    if (it->second.capture) return status::ok;
    if (!s.connected) return status::notRunning;
    // Made for a server that has gone: its processes are not this one's.
    if (s.goneWithServerLocked(device)) return status::badObject;
    const AggregateDeviceDescription& d = s.aggregates.at(device);
    plan.aggregate = device;
    plan.block = it->second.block;
    plan.generation = s.generation;
    if (const OSStatus planned = s.planCaptureLocked(d, plan); planned != status::ok) {
      return planned;
    }
    for (const auto& sub : d.subDevices) {
      const auto source = s.deviceByNameLocked(sub.uid);
      if (!source) return status::badDevice;
      if (!source->sink) plan.micSources.push_back(sub.uid);
    }
    for (const auto& tapRef : d.taps) {
      for (const auto& [id, tap] : s.taps) {
        if (tap.uuid != tapRef.uid) continue;
        if (s.goneWithServerLocked(id)) return status::badObject;
        plan.hasTap = true;
        plan.tapExclusive = tap.exclusive;
        for (AudioObjectID processID : tap.processes) {
          for (const auto& [key, known] : s.processIDs) {
            if (known == processID) plan.tapProcesses.insert(key);
          }
        }
      }
      if (plan.hasTap) break;  // one tap per aggregate
    }
  }
  std::shared_ptr<void> capture;
  const OSStatus started = s.startCaptureLocked(plan, capture);
  if (started != status::ok) return started;
  std::lock_guard lock(s.mutex);
  auto it = s.procs.find(proc);
  if (it == s.procs.end()) {
    s.stopCaptureLocked(capture);
    return status::badObject;
  }
  it->second.capture = capture;
  return status::ok;
}

OSStatus ServerAudio::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
  AudioServerDriver& s = *driver_;
  // From inside its own block nothing can be torn down; the capture stays
  // silent until the proc is destroyed from elsewhere.
  const bool inside = s.insideCapture();
  std::shared_ptr<void> capture;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.procs.find(proc);
    if (it == s.procs.end() || it->second.device != device) return status::badObject;
    capture = it->second.capture;
    if (!inside) it->second.capture.reset();
  }
  if (!capture) return status::ok;
  s.silenceCapture(capture, inside);
  if (inside) return status::ok;
  ServerLoopLock loopLock(s);
  s.stopCaptureLocked(capture);
  return status::ok;
}

bool ServerAudio::observeProcesses(std::function<void()> changed) {
  driver_->processesChanged.set(std::move(changed));
  return true;
}

}  // namespace quorbel::platform
