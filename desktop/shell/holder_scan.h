#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "capture_core/app_choice.h"
#include "desktop/shell/shell_services.h"

namespace quorbel {

namespace platform {
class AudioHal;
}

// The microphone holders straight from the audio server's process list:
// the input-running processes other than `excluding`, named by bundle
// identifier (else "pid:N"). The first that is never a call is denied; of
// the others the first that also plays wins, else the first in order.
HolderScan scanMicHolders(const platform::AudioHal& hal, std::int32_t excluding,
                          const std::function<capture::AppChoice(const std::string&)>& choiceOf);

}  // namespace quorbel
