#pragma once

#include "platform/audio/audio_connector.h"

namespace quorbel::platform {

// The session's PipeWire daemon, as one of the servers tried at start.
AudioConnector pipeWireConnector();

}  // namespace quorbel::platform
