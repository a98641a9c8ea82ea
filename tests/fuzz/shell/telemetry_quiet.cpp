// The socket fuzzer links the temporary-folder code without the telemetry
// service behind it; its one warning has nowhere to go here.
#include "desktop/services/telemetry.h"

namespace quorbel {

void Telemetry::warn(const std::string&, const std::string&, const std::optional<std::string>&,
                     const Extra&) {}

}  // namespace quorbel
