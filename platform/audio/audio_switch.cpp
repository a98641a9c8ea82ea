#include "platform/audio/audio_switch.h"

namespace quorbel::platform {

namespace {

bool isProcessList(AudioObjectID object, const PropertyAddress& address) {
  return object == kAudioSystemObject && address.selector == selector::processes;
}

}  // namespace

AudioSwitch::AudioSwitch(std::shared_ptr<void> owner, const AudioSystem& parts) {
  owners_.push_back(std::move(owner));
  kept_.push_back(std::make_unique<AudioSystem>(parts));
  target_.store(kept_.back().get(), std::memory_order_release);
}

AudioSystem AudioSwitch::parts() { return AudioSystem{*this, *this, *this, *this, *this}; }

void AudioSwitch::switchTo(std::shared_ptr<void> owner, const AudioSystem& parts) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    owners_.push_back(std::move(owner));
    kept_.push_back(std::make_unique<AudioSystem>(parts));
    target_.store(kept_.back().get(), std::memory_order_release);
    switches_.fetch_add(1);
    changed = processesChanged_;
  }
  if (!changed) return;
  parts.hal.observeProcesses(changed);
  changed();
}

bool AudioSwitch::observeProcesses(std::function<void()> changed) {
  {
    std::lock_guard lock(mutex_);
    processesChanged_ = changed;
  }
  if (switched()) target().hal.observeProcesses(std::move(changed));
  return true;
}

bool AudioSwitch::hasProperty(AudioObjectID object, const PropertyAddress& address) const {
  return target().hal.hasProperty(object, address);
}

OSStatus AudioSwitch::getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                          std::uint32_t& size) const {
  if (!switched() && isProcessList(object, address)) return status::notRunning;
  return target().hal.getPropertyDataSize(object, address, size);
}

OSStatus AudioSwitch::getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                      std::uint32_t& size, void* data) const {
  if (!switched() && isProcessList(object, address)) return status::notRunning;
  return target().hal.getPropertyData(object, address, size, data);
}

OSStatus AudioSwitch::getPropertyString(AudioObjectID object, const PropertyAddress& address,
                                        std::optional<std::string>& value) const {
  return target().hal.getPropertyString(object, address, value);
}

OSStatus AudioSwitch::setPropertyData(AudioObjectID object, const PropertyAddress& address,
                                      std::uint32_t size, const void* data) {
  return target().hal.setPropertyData(object, address, size, data);
}

OSStatus AudioSwitch::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
  return target().hal.createProcessTap(description, tap);
}

OSStatus AudioSwitch::destroyProcessTap(AudioObjectID tap) {
  return target().hal.destroyProcessTap(tap);
}

OSStatus AudioSwitch::createAggregateDevice(const AggregateDeviceDescription& description,
                                            AudioObjectID& device) {
  return target().hal.createAggregateDevice(description, device);
}

OSStatus AudioSwitch::destroyAggregateDevice(AudioObjectID device) {
  return target().hal.destroyAggregateDevice(device);
}

OSStatus AudioSwitch::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                     AudioDeviceIOProcID& proc) {
  return target().hal.createIOProcID(device, std::move(block), proc);
}

OSStatus AudioSwitch::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
  return target().hal.destroyIOProcID(device, proc);
}

OSStatus AudioSwitch::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
  return target().hal.deviceStart(device, proc);
}

OSStatus AudioSwitch::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
  return target().hal.deviceStop(device, proc);
}

std::uint64_t AudioSwitch::hostTime() const { return target().hostClock.hostTime(); }

HostClock::Timebase AudioSwitch::timebase() const { return target().hostClock.timebase(); }

std::unique_ptr<OutputEngine> AudioSwitch::makeEngine() {
  return target().outputKeepAlive.makeEngine();
}

MicAuthorization::Status AudioSwitch::status() const {
  return target().micAuthorization.status();
}

void AudioSwitch::request(std::function<void(bool granted)> done) {
  target().micAuthorization.request(std::move(done));
}

std::optional<bool> AudioSwitch::clamshellClosed() const {
  return target().lidState.clamshellClosed();
}

}  // namespace quorbel::platform
