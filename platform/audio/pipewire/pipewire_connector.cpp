#include "platform/audio/pipewire/pipewire_connector.h"

#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/server_socket.h"

namespace quorbel::platform {

AudioConnector pipeWireConnector() {
  return {"PipeWire", [](double timeout, AudioLog log) -> std::optional<ConnectedAudio> {
            auto pipewire = PipeWireAudio::connect(timeout, std::move(log));
            if (!pipewire) return std::nullopt;
            PipeWireAudio& audio = *pipewire;
            return ConnectedAudio{pipewire,
                                  AudioSystem{audio, audio.hostClock(), audio.outputKeepAlive(),
                                              audio.micAuthorization(), audio.lidState()}};
          },
          pipeWireSocketPath()};
}

}  // namespace quorbel::platform
