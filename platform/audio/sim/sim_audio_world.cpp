#include "platform/audio/sim/sim_audio_world.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorbel::platform {

SimAudioWorld::SimAudioWorld(const Clock& clock) : clock_(clock) {}

SimAudioWorld::~SimAudioWorld() { stopRealtimePump(); }

std::int64_t SimAudioWorld::nowNanos() const {
  return static_cast<std::int64_t>(std::llround(clock_.uptime() * 1e9));
}

std::uint64_t SimAudioWorld::hostTime() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, nowNanos()));
}

AudioObjectID SimAudioWorld::addDevice(SimDeviceSpec spec) {
  std::lock_guard lock(mutex_);
  if (spec.uid.empty()) throw std::invalid_argument("sim device without uid");
  if (deviceByUIDLocked(spec.uid) != nullptr) {
    throw std::invalid_argument("sim device uid taken: " + spec.uid);
  }
  const AudioObjectID id = newID();
  devices_[id] = Device{id, std::move(spec), false};
  deviceOrder_.push_back(id);
  return id;
}

void SimAudioWorld::removeDevice(const std::string& uid) {
  std::lock_guard lock(mutex_);
  const Device* device = deviceByUIDLocked(uid);
  if (device == nullptr) return;
  const AudioObjectID id = device->id;
  devices_.erase(id);
  std::erase(deviceOrder_, id);
}

void SimAudioWorld::updateDevice(const std::string& uid,
                                 const std::function<void(SimDeviceSpec&)>& change) {
  std::lock_guard lock(mutex_);
  Device* device = deviceByUIDLocked(uid);
  if (device == nullptr) throw std::invalid_argument("no sim device " + uid);
  const std::string before = device->spec.uid;
  change(device->spec);
  device->spec.uid = before;  // a device keeps its identity
}

AudioObjectID SimAudioWorld::addProcess(SimProcessSpec spec) {
  std::lock_guard lock(mutex_);
  const AudioObjectID id = newID();
  processes_[id] = Process{id, std::move(spec)};
  processOrder_.push_back(id);
  return id;
}

void SimAudioWorld::removeProcess(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  for (auto it = processes_.begin(); it != processes_.end(); ++it) {
    if (it->second.spec.pid == pid) {
      std::erase(processOrder_, it->first);
      processes_.erase(it);
      return;
    }
  }
}

void SimAudioWorld::updateProcess(std::int32_t pid,
                                  const std::function<void(SimProcessSpec&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& [id, process] : processes_) {
    if (process.spec.pid == pid) {
      change(process.spec);
      process.spec.pid = pid;
      return;
    }
  }
  throw std::invalid_argument("no sim process " + std::to_string(pid));
}

void SimAudioWorld::setDefaultOutput(const std::string& uid) {
  std::lock_guard lock(mutex_);
  defaultOutput_ = uid;
}

void SimAudioWorld::setDefaultInput(const std::string& uid) {
  std::lock_guard lock(mutex_);
  defaultInput_ = uid;
}

AudioObjectID SimAudioWorld::deviceID(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  if (const Device* device = deviceByUIDLocked(uid)) return device->id;
  for (const auto& [id, aggregate] : aggregates_) {
    if (!aggregate.destroyed && !aggregate.gone && aggregate.description.uid == uid) return id;
  }
  return 0;
}

AudioObjectID SimAudioWorld::processID(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, process] : processes_) {
    if (process.spec.pid == pid) return id;
  }
  return 0;
}

const SimAudioWorld::Device* SimAudioWorld::deviceByUIDLocked(const std::string& uid) const {
  for (const auto& [id, device] : devices_) {
    if (device.spec.uid == uid) return &device;
  }
  return nullptr;
}

SimAudioWorld::Device* SimAudioWorld::deviceByUIDLocked(const std::string& uid) {
  for (auto& [id, device] : devices_) {
    if (device.spec.uid == uid) return &device;
  }
  return nullptr;
}

void SimAudioWorld::failNext(Call call, OSStatus result) {
  std::lock_guard lock(mutex_);
  pendingFailures_[call] = result;
}

std::optional<OSStatus> SimAudioWorld::takeFailure(Call call) {
  auto it = pendingFailures_.find(call);
  if (it == pendingFailures_.end()) return std::nullopt;
  const OSStatus result = it->second;
  pendingFailures_.erase(it);
  return result;
}

void SimAudioWorld::failProperty(AudioObjectID object, std::uint32_t selector,
                                 std::optional<std::uint32_t> scope, OSStatus result) {
  std::lock_guard lock(mutex_);
  failingProperties_[{object, selector, scope.value_or(0)}] = result;
}

void SimAudioWorld::clearPropertyFailures() {
  std::lock_guard lock(mutex_);
  failingProperties_.clear();
}

OSStatus SimAudioWorld::failsLocked(AudioObjectID object, const PropertyAddress& address) const {
  for (const std::uint32_t scope : {std::uint32_t{0}, address.scope}) {
    if (auto it = failingProperties_.find({object, address.selector, scope});
        it != failingProperties_.end()) {
      return it->second;
    }
  }
  return status::ok;
}

void SimAudioWorld::stallDevice(const std::string& uid, bool stalled) {
  std::lock_guard lock(mutex_);
  Device* device = deviceByUIDLocked(uid);
  if (device == nullptr) throw std::invalid_argument("no sim device " + uid);
  device->stalled = stalled;
}

void SimAudioWorld::restartServer() {
  std::unique_lock lock(mutex_);
  std::map<AudioObjectID, Process> relisted;
  std::vector<AudioObjectID> order;
  for (AudioObjectID old : processOrder_) {
    Process process = processes_.at(old);
    process.id = newID();
    order.push_back(process.id);
    relisted.emplace(process.id, std::move(process));
  }
  processes_ = std::move(relisted);
  processOrder_ = std::move(order);
  for (auto& [id, tap] : taps_) tap.gone = true;
  for (auto& [id, aggregate] : aggregates_) aggregate.gone = true;
  for (auto& [id, proc] : procs_) {
    if (aggregates_.contains(proc->device)) proc->running = false;
  }
  // A cycle being delivered ends before the old server is gone.
  callbackDone_.wait(lock, [&] {
    return inCallback_ == 0 || callbackThread_ == std::this_thread::get_id();
  });
}

std::vector<SimAudioWorld::TapRecord> SimAudioWorld::taps() const {
  std::lock_guard lock(mutex_);
  std::vector<TapRecord> out;
  for (const auto& [id, tap] : taps_) out.push_back({id, tap.description, tap.destroyed});
  return out;
}

std::vector<SimAudioWorld::AggregateRecord> SimAudioWorld::aggregates() const {
  std::lock_guard lock(mutex_);
  std::vector<AggregateRecord> out;
  for (const auto& [id, aggregate] : aggregates_) {
    out.push_back({id, aggregate.description, aggregate.destroyed});
  }
  return out;
}

std::size_t SimAudioWorld::liveTaps() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      taps_.begin(), taps_.end(), [](const auto& entry) { return !entry.second.destroyed; }));
}

std::size_t SimAudioWorld::liveAggregates() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(aggregates_.begin(), aggregates_.end(),
                    [](const auto& entry) { return !entry.second.destroyed; }));
}

std::size_t SimAudioWorld::liveIOProcs() const {
  std::lock_guard lock(mutex_);
  return procs_.size();
}

std::size_t SimAudioWorld::runningIOProcs() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      procs_.begin(), procs_.end(), [](const auto& entry) { return entry.second->running; }));
}

void SimAudioWorld::setLidClosed(std::optional<bool> closed) {
  std::lock_guard lock(lid_.mutex);
  lid_.closed = closed;
}

std::optional<bool> SimAudioWorld::Lid::clamshellClosed() const {
  std::lock_guard lock(mutex);
  return closed;
}

void SimAudioWorld::setMicAuthorization(MicAuthorization::Status status, bool grantOnRequest) {
  std::lock_guard lock(auth_.mutex);
  auth_.current = status;
  auth_.grantOnRequest = grantOnRequest;
}

MicAuthorization::Status SimAudioWorld::Auth::status() const {
  std::lock_guard lock(mutex);
  return current;
}

void SimAudioWorld::Auth::request(std::function<void(bool granted)> done) {
  bool granted = false;
  {
    std::lock_guard lock(mutex);
    if (current == Status::notDetermined) {
      current = grantOnRequest ? Status::authorized : Status::denied;
    }
    granted = current == Status::authorized;
  }
  if (done) done(granted);
}

}  // namespace quorbel::platform
