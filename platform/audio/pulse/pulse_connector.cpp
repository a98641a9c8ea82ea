#include "platform/audio/pulse/pulse_connector.h"

#include "platform/audio/pulse/pulse_audio.h"
#include "platform/audio/server_socket.h"

namespace quorbel::platform {

AudioConnector pulseAudioConnector() {
  return {"PulseAudio", [](double timeout, AudioLog log) -> std::optional<ConnectedAudio> {
            auto pulse = PulseAudio::connect(timeout, std::move(log));
            if (!pulse) return std::nullopt;
            PulseAudio& audio = *pulse;
            return ConnectedAudio{pulse, AudioSystem{audio, audio.hostClock(), audio.outputKeepAlive(),
                                                     audio.micAuthorization(), audio.lidState()}};
          },
          pulseSocketPath()};
}

}  // namespace quorbel::platform
