#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_hal.h"
#include "platform/audio/host_clock.h"
#include "platform/audio/lid_state.h"
#include "platform/audio/mic_authorization.h"
#include "platform/audio/output_keep_alive.h"

namespace quorbel::platform {

// The audio server of a Linux desktop, PipeWire, behind the audio seam.
//
// Objects are named by the daemon's `object.serial` (its global ids are
// reused); a process is every stream of one kernel-checked pid, or one
// PulseAudio client connection, whose pid is self-reported and used only to
// name it. A process tap is a set of links from the chosen processes'
// playback ports into a port of our own filter, kept up to date as streams
// come and go; nothing of the user's own routing is touched. A tap on a
// PulseAudio connection also takes the playback of the other connections
// of the same program, once /proc confirms the pid and name they report. A private
// aggregate device is one filter with a port per input buffer, and its IO
// block runs in the filter's realtime callback with the cycle's monotonic
// time as host time.
//
// Facts are kept from the daemon's events, so property reads never wait
// for it. When the daemon goes away every device and process vanishes and
// running IO blocks are no longer called; the taps and aggregates made on it
// go too (reads of them fail with badObject; destroying them still answers).
// The daemon is then tried again after growing pauses, and once it is back
// its objects appear anew (under ids the earlier ones never had) and new
// captures run on it.
class PipeWireAudio final : public AudioHal {
 public:
  // Lines for the application's log, from the backend's own thread.
  using LogSink = std::function<void(const std::string&)>;

  // Absent when no daemon answers within the time-out (seconds).
  static std::shared_ptr<PipeWireAudio> connect(double timeout = 2.0, LogSink log = {});
  ~PipeWireAudio() override;

  PipeWireAudio(const PipeWireAudio&) = delete;
  PipeWireAudio& operator=(const PipeWireAudio&) = delete;

  // False while the daemon is away.
  bool connected() const;
  // Waits until the daemon answered every request made so far; false on a
  // time-out or a lost daemon.
  bool sync(double timeout = 2.0);

  HostClock& hostClock();
  OutputKeepAlive& outputKeepAlive();
  MicAuthorization& micAuthorization();
  LidState& lidState();

  // How late IO blocks ran behind their cycle's time, over every cycle so
  // far (the last 65536 for the median).
  struct Lateness {
    std::size_t cycles = 0;
    double medianMs = 0;
    double maxMs = 0;
  };
  Lateness callbackLateness() const;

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

  struct Impl;

 private:
  PipeWireAudio();
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::platform
