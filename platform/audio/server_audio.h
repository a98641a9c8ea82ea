#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_connector.h"
#include "platform/audio/audio_hal.h"
#include "platform/audio/host_clock.h"
#include "platform/audio/lid_state.h"
#include "platform/audio/mic_authorization.h"
#include "platform/audio/output_keep_alive.h"

namespace quorbel::platform {

class AudioServerDriver;

// A desktop's audio server behind the audio seam: process taps, private
// aggregates and IO procs kept here, over a driver that speaks the one
// server's protocol (platform/audio/server_driver.h).
//
// Facts are kept from the server's events, so property reads never wait for
// it. When the server goes away every device and process vanishes and
// running IO blocks are no longer called; the taps and aggregates made on it
// go too (reads of them fail with badObject; destroying them still answers).
// The server is then tried again after growing pauses, and once it is back
// its objects appear anew (under ids the earlier ones never had) and new
// captures run on it.
class ServerAudio : public AudioHal {
 public:
  // Lines for the application's log, from the backend's own thread.
  using LogSink = std::function<void(const std::string&)>;

  ~ServerAudio() override;
  ServerAudio(const ServerAudio&) = delete;
  ServerAudio& operator=(const ServerAudio&) = delete;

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
  bool observeProcesses(std::function<void()> changed) override;

 protected:
  explicit ServerAudio(std::unique_ptr<AudioServerDriver> driver);
  AudioServerDriver& driver() const { return *driver_; }

 private:
  std::unique_ptr<AudioServerDriver> driver_;
};

// A connected server's parts, kept alive by it; nothing without one.
std::optional<ConnectedAudio> connectedParts(const std::shared_ptr<ServerAudio>& audio);

}  // namespace quorbel::platform
