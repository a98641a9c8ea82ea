#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_hal.h"
#include "platform/audio/host_clock.h"
#include "platform/audio/lid_state.h"
#include "platform/audio/mic_authorization.h"
#include "platform/audio/output_keep_alive.h"

namespace quorbel::platform {

// The audio server of desktops without PipeWire, PulseAudio, behind the
// audio seam.
//
// Devices are the server's sinks and real sources (a sink's monitor is no
// device of its own); a process is one client connection, named by the pid
// and binary it reports about itself. A process tap records each of the
// chosen processes' sink inputs on its own, through a monitor stream of that
// sink input, and mixes them; a tap on one connection also takes the
// playback of the other connections of the same program, once /proc
// confirms the pid and name they report. Nothing of the user's streams is
// moved, muted or re-routed. A private aggregate device is a set of record
// streams (one per microphone, one per tapped sink input) and a timer on the
// server connection's thread that hands their frames to the IO block in
// cycles, with the monotonic time as host time.
//
// Facts are kept from the server's events, so property reads never wait for
// it. When the server goes away every device and process vanishes and
// running IO blocks are no longer called; the taps and aggregates made on it
// go too (reads of them fail with badObject; destroying them still answers).
// The server is then tried again after growing pauses, and once it is back
// its objects appear anew (under ids the earlier ones never had) and new
// captures run on it.
class PulseAudio final : public AudioHal {
 public:
  // Lines for the application's log, from the backend's own thread.
  using LogSink = std::function<void(const std::string&)>;

  // Absent when no server answers within the time-out (seconds).
  static std::shared_ptr<PulseAudio> connect(double timeout = 2.0, LogSink log = {});
  ~PulseAudio() override;

  PulseAudio(const PulseAudio&) = delete;
  PulseAudio& operator=(const PulseAudio&) = delete;

  // False while the server is away.
  bool connected() const;
  // Waits until the server answered every request made so far; false on a
  // time-out or a lost server.
  bool sync(double timeout = 2.0);

  HostClock& hostClock();
  OutputKeepAlive& outputKeepAlive();
  MicAuthorization& micAuthorization();
  LidState& lidState();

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
  PulseAudio();
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::platform
