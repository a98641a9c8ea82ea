#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/audio_system.h"

namespace quorbel::platform {

// The audio parts the application holds while it waits for a server: every
// call goes to the parts in place, which are swapped once a server answers.
// References taken at start (the shell, the permissions, the capture
// environment) thus reach the server whenever it comes. Only control calls
// pass through here; IO blocks run on the backend's own thread as before.
// Until the first switch no server answers: the process list is unknown
// (its reads fail with notRunning).
class AudioSwitch final : public AudioHal,
                          public HostClock,
                          public OutputKeepAlive,
                          public MicAuthorization,
                          public LidState {
 public:
  // `owner` keeps `parts` alive; both stay alive as long as the switch.
  AudioSwitch(std::shared_ptr<void> owner, const AudioSystem& parts);
  AudioSwitch(const AudioSwitch&) = delete;
  AudioSwitch& operator=(const AudioSwitch&) = delete;

  // The parts to install: this switch in each of the five places.
  AudioSystem parts();
  // Sends every later call to `parts`; the earlier parts stay alive.
  void switchTo(std::shared_ptr<void> owner, const AudioSystem& parts);
  // How many times it was switched.
  int switches() const { return switches_.load(); }

  // ---- AudioHal ----
  bool hasProperty(AudioObjectID object, const PropertyAddress& address) const override;
  OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               std::uint32_t& size) const override;
  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address,
                           std::uint32_t& size, void* data) const override;
  OSStatus getPropertyString(AudioObjectID object, const PropertyAddress& address,
                             std::optional<std::string>& value) const override;
  OSStatus setPropertyData(AudioObjectID object, const PropertyAddress& address,
                           std::uint32_t size, const void* data) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                 AudioObjectID& device) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                          AudioDeviceIOProcID& proc) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;
  // The one told follows the switch to each server it takes, and is told
  // at each switch: the list was unknown until then.
  bool observeProcesses(std::function<void()> changed) override;

  // ---- HostClock ----
  std::uint64_t hostTime() const override;
  Timebase timebase() const override;
  // ---- OutputKeepAlive ----
  std::unique_ptr<OutputEngine> makeEngine() override;
  // ---- MicAuthorization ----
  Status status() const override;
  void request(std::function<void(bool granted)> done) override;
  // ---- LidState ----
  std::optional<bool> clamshellClosed() const override;

 private:
  const AudioSystem& target() const { return *target_.load(std::memory_order_acquire); }
  bool switched() const { return switches_.load() > 0; }

  std::mutex mutex_;  // the kept parts
  std::vector<std::shared_ptr<void>> owners_;
  std::vector<std::unique_ptr<AudioSystem>> kept_;
  std::atomic<const AudioSystem*> target_;
  std::atomic<int> switches_{0};
  std::function<void()> processesChanged_;  // under mutex_
};

}  // namespace quorbel::platform
