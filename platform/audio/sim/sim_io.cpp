// Taps, aggregate devices, IO procs and the pump of the simulated server.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/audio/sim/sim_audio_world.h"

namespace quorbel::platform {

OSStatus SimAudioWorld::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
  std::lock_guard lock(mutex_);
  tap = 0;
  if (auto failure = takeFailure(Call::tapCreate)) return *failure;
  const AudioObjectID id = newID();
  taps_[id] = Tap{description, false};
  tap = id;
  return status::ok;
}

OSStatus SimAudioWorld::destroyProcessTap(AudioObjectID tap) {
  std::lock_guard lock(mutex_);
  auto it = taps_.find(tap);
  if (it == taps_.end() || it->second.destroyed) return status::badObject;
  it->second.destroyed = true;
  return status::ok;
}

OSStatus SimAudioWorld::createAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID& device) {
  std::lock_guard lock(mutex_);
  device = 0;
  if (auto failure = takeFailure(Call::aggregateCreate)) return *failure;
  if (description.uid.empty()) return status::illegalOperation;
  for (const auto& [id, aggregate] : aggregates_) {
    if (!aggregate.destroyed && aggregate.description.uid == description.uid) {
      return status::illegalOperation;
    }
  }
  const AudioObjectID id = newID();
  aggregates_[id] = Aggregate{description, false};
  device = id;
  return status::ok;
}

OSStatus SimAudioWorld::destroyAggregateDevice(AudioObjectID device) {
  std::unique_lock lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end() || it->second.destroyed) return status::badObject;
  // The server tears down the procs of a destroyed device, after their
  // current cycle.
  for (auto& [id, proc] : procs_) {
    if (proc->device == device) proc->running = false;
  }
  callbackDone_.wait(lock, [&] {
    auto running = procs_.find(inCallback_);
    return running == procs_.end() || running->second->device != device ||
           callbackThread_ == std::this_thread::get_id();
  });
  std::erase_if(procs_, [&](const auto& entry) { return entry.second->device == device; });
  it->second.destroyed = true;
  return status::ok;
}

OSStatus SimAudioWorld::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                       AudioDeviceIOProcID& proc) {
  std::lock_guard lock(mutex_);
  proc = 0;
  if (auto failure = takeFailure(Call::ioProcCreate)) return *failure;
  if (!objectIsDeviceLocked(device)) return status::badDevice;
  if (!block) return status::illegalOperation;
  auto state = std::make_shared<Proc>();
  state->id = nextProc_++;
  state->device = device;
  state->block = std::make_shared<AudioDeviceIOBlock>(std::move(block));
  procs_[state->id] = state;
  proc = state->id;
  return status::ok;
}

OSStatus SimAudioWorld::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
  std::unique_lock lock(mutex_);
  auto it = procs_.find(proc);
  if (it == procs_.end() || it->second->device != device) return status::badObject;
  it->second->running = false;
  callbackDone_.wait(lock, [&] {
    return inCallback_ != proc || callbackThread_ == std::this_thread::get_id();
  });
  procs_.erase(proc);
  return status::ok;
}

SimAudioWorld::Clocking SimAudioWorld::clockingLocked(AudioObjectID device) const {
  const Device* clockDevice = nullptr;
  if (auto it = devices_.find(device); it != devices_.end()) {
    clockDevice = &it->second;
  } else if (auto agg = aggregates_.find(device); agg != aggregates_.end()) {
    clockDevice = deviceByUIDLocked(agg->second.description.mainSubDevice);
  }
  Clocking c;
  if (clockDevice == nullptr) return c;
  const SimDeviceSpec& s = clockDevice->spec;
  c.rate = s.actualRate > 0 ? s.actualRate : s.nominalRate;
  c.frames = std::max<std::uint32_t>(1, s.bufferFrames);
  c.delivering = s.alive && !clockDevice->stalled && c.rate > 0;
  return c;
}

std::vector<SimAudioWorld::InputSource> SimAudioWorld::inputSourcesLocked(
    AudioObjectID device) const {
  std::vector<InputSource> sources;
  auto addDevice = [&](const Device& d) {
    for (std::uint32_t channels : d.spec.inputChannels) {
      if (channels > 0) sources.push_back({channels, &d.spec.input, nullptr});
    }
  };
  if (auto it = devices_.find(device); it != devices_.end()) {
    addDevice(it->second);
    return sources;
  }
  auto agg = aggregates_.find(device);
  if (agg == aggregates_.end()) return sources;
  for (const auto& sub : agg->second.description.subDevices) {
    if (const Device* d = deviceByUIDLocked(sub.uid); d != nullptr && d->spec.alive) addDevice(*d);
  }
  for (const auto& tapRef : agg->second.description.taps) {
    for (const auto& [id, tap] : taps_) {
      if (!tap.destroyed && !tap.gone && tap.description.uuid == tapRef.uid) {
        sources.push_back({tap.description.stereo ? 2u : 1u, nullptr, &tap.description});
        break;
      }
    }
  }
  return sources;
}

float SimAudioWorld::tapValueLocked(const TapDescription& tap, double seconds) const {
  float sum = 0.0f;
  for (const auto& [id, process] : processes_) {
    if (!process.spec.runningOutput) continue;
    const bool listed =
        std::find(tap.processes.begin(), tap.processes.end(), id) != tap.processes.end();
    if (listed == tap.exclusive) continue;
    sum += process.spec.output.valueAt(seconds);
  }
  return sum;
}

std::int64_t SimAudioWorld::cycleStartNanos(const Proc& proc, std::uint64_t cycle) const {
  const long double offset =
      static_cast<long double>(cycle) * proc.frames * 1e9L / static_cast<long double>(proc.rate);
  return proc.startNanos + static_cast<std::int64_t>(std::llround(offset));
}

std::int64_t SimAudioWorld::cycleEndNanos(const Proc& proc, std::uint64_t cycle) const {
  return cycleStartNanos(proc, cycle + 1);
}

OSStatus SimAudioWorld::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
  const OSStatus result = startIOProc(device, proc);
  if (result == status::ok) wakeRealtimePump();
  return result;
}

OSStatus SimAudioWorld::startIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
  std::lock_guard lock(mutex_);
  if (auto failure = takeFailure(Call::deviceStart)) return *failure;
  auto it = procs_.find(proc);
  if (it == procs_.end() || it->second->device != device) return status::badObject;
  if (auto agg = aggregates_.find(device); agg != aggregates_.end() && agg->second.gone) {
    return status::badObject;
  }
  Proc& p = *it->second;
  if (p.running) return status::ok;
  const Clocking c = clockingLocked(device);
  if (c.rate <= 0) return status::badDevice;
  p.running = true;
  p.rate = c.rate;
  p.frames = c.frames;
  p.cycle = 0;
  p.startNanos = nowNanos();
  return status::ok;
}

OSStatus SimAudioWorld::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
  std::unique_lock lock(mutex_);
  auto it = procs_.find(proc);
  if (it == procs_.end() || it->second->device != device) return status::badObject;
  it->second->running = false;
  ++stopsWaiting_;
  callbackDone_.wait(lock, [&] {
    return inCallback_ != proc || callbackThread_ == std::this_thread::get_id();
  });
  --stopsWaiting_;
  return status::ok;
}

void SimAudioWorld::renderLocked(Proc& proc, std::int64_t cycleStart) {
  const auto sources = inputSourcesLocked(proc.device);
  std::size_t total = 0;
  for (const auto& s : sources) total += static_cast<std::size_t>(s.channels) * proc.frames;
  proc.storage.assign(total, 0.0f);
  proc.buffers.clear();
  const double start = static_cast<double>(cycleStart) / 1e9;
  std::size_t offset = 0;
  for (const auto& source : sources) {
    float* data = proc.storage.data() + offset;
    for (std::uint32_t i = 0; i < proc.frames; ++i) {
      const double t = start + static_cast<double>(i) / proc.rate;
      const float value = source.tap != nullptr ? tapValueLocked(*source.tap, t)
                                                : source.signal->valueAt(t);
      for (std::uint32_t ch = 0; ch < source.channels; ++ch) {
        data[static_cast<std::size_t>(i) * source.channels + ch] = value;
      }
    }
    const std::size_t samples = static_cast<std::size_t>(source.channels) * proc.frames;
    proc.buffers.push_back({source.channels, static_cast<std::uint32_t>(samples * sizeof(float)), data});
    offset += samples;
  }
}

std::size_t SimAudioWorld::pump() {
  std::lock_guard pumping(pumpMutex_);
  std::size_t delivered = 0;
  const std::int64_t now = nowNanos();
  for (;;) {
    std::shared_ptr<Proc> next;
    std::shared_ptr<AudioDeviceIOBlock> block;
    AudioTimeStamp inputTime;
    AudioTimeStamp nowStamp;
    AudioBufferList list;
    {
      std::lock_guard lock(mutex_);
      std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
      for (auto& [id, proc] : procs_) {
        if (!proc->running) continue;
        const Clocking c = clockingLocked(proc->device);
        if (c.rate > 0 && (c.rate != proc->rate || c.frames != proc->frames)) {
          // The device changed its rate or cycle size: count on from here.
          proc->startNanos = cycleStartNanos(*proc, proc->cycle);
          proc->cycle = 0;
          proc->rate = c.rate;
          proc->frames = c.frames;
        }
        if (!c.delivering) {
          // Time goes on while a device delivers nothing.
          while (cycleEndNanos(*proc, proc->cycle) <= now) ++proc->cycle;
          continue;
        }
        const std::int64_t end = cycleEndNanos(*proc, proc->cycle);
        if (end <= now && end < earliest) {
          earliest = end;
          next = proc;
        }
      }
      if (!next) break;
      const std::int64_t start = cycleStartNanos(*next, next->cycle);
      renderLocked(*next, start);
      inputTime.hostTime = static_cast<std::uint64_t>(start);
      inputTime.sampleTime = static_cast<double>(next->cycle) * next->frames;
      inputTime.flags = kTimeStampHostTimeValid | kTimeStampSampleTimeValid;
      nowStamp = inputTime;
      nowStamp.hostTime = static_cast<std::uint64_t>(earliest);
      nowStamp.sampleTime += next->frames;
      ++next->cycle;
      list.numberBuffers = static_cast<std::uint32_t>(next->buffers.size());
      list.buffers = next->buffers.data();
      block = next->block;
      inCallback_ = next->id;
      callbackThread_ = std::this_thread::get_id();
    }
    (*block)(nowStamp, list, inputTime);
    {
      // Counted before the stop waiting for this cycle may return, so a
      // stopped device's count never moves afterwards.
      std::lock_guard lock(mutex_);
      ++cycles_;
      inCallback_ = 0;
      callbackThread_ = {};
    }
    callbackDone_.notify_all();
    ++delivered;
  }
  return delivered;
}

TimerHandle SimAudioWorld::pumpOn(Scheduler& scheduler, double interval) {
  return scheduler.repeating(interval, [this] { pump(); });
}

void SimAudioWorld::startRealtimePump() {
  std::lock_guard lock(realtimeMutex_);
  if (realtime_.joinable()) return;
  realtimeStop_ = false;
  realtime_ = std::thread([this] {
    std::unique_lock wait(realtimeMutex_);
    while (!realtimeStop_) {
      wait.unlock();
      pump();
      const bool nothingStarted = runningIOProcs() == 0;
      wait.lock();
      if (nothingStarted) {
        // Nothing to deliver until a device starts: an idle desktop's audio
        // server does not wake either. A start between the count above and
        // here has already set the flag.
        realtimeIdle_ = true;
        realtimeWake_.wait(wait, [this] { return realtimeStop_ || realtimeStarted_; });
        realtimeIdle_ = false;
      } else {
        // The audio server's own thread; it wakes often enough for the
        // shortest cycle any simulated device uses.
        realtimeWake_.wait_for(wait, std::chrono::milliseconds(2));
      }
      realtimeStarted_ = false;
    }
  });
}

void SimAudioWorld::wakeRealtimePump() {
  {
    std::lock_guard lock(realtimeMutex_);
    realtimeStarted_ = true;
  }
  realtimeWake_.notify_all();
}

bool SimAudioWorld::realtimePumpIdle() const {
  std::lock_guard lock(realtimeMutex_);
  return realtimeIdle_;
}

void SimAudioWorld::stopRealtimePump() {
  std::thread thread;
  {
    std::lock_guard lock(realtimeMutex_);
    realtimeStop_ = true;
    thread = std::move(realtime_);
  }
  realtimeWake_.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace quorbel::platform
