#include "platform/audio/pulse/pulse_connector.h"

#include "platform/audio/pulse/pulse_audio.h"
#include "platform/audio/server_socket.h"

namespace quorbel::platform {

AudioConnector pulseAudioConnector() {
  return {"PulseAudio",
          [](double timeout, AudioLog log) {
            return connectedParts(PulseAudio::connect(timeout, std::move(log)));
          },
          pulseSocketPath()};
}

}  // namespace quorbel::platform
