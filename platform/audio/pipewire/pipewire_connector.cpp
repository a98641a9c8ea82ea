#include "platform/audio/pipewire/pipewire_connector.h"

#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/server_socket.h"

namespace quorbel::platform {

AudioConnector pipeWireConnector() {
  return {"PipeWire",
          [](double timeout, AudioLog log) {
            return connectedParts(PipeWireAudio::connect(timeout, std::move(log)));
          },
          pipeWireSocketPath()};
}

}  // namespace quorbel::platform
