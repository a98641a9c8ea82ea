#pragma once

#include "platform/audio/audio_connector.h"

namespace quorbel::platform {

// The session's PulseAudio server, for desktops that run no PipeWire.
AudioConnector pulseAudioConnector();

}  // namespace quorbel::platform
