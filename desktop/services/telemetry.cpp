#include "desktop/services/telemetry.h"

namespace quorbel {

// Reporting is off until the reporter is started; until then every report is
// dropped without being counted.
bool Telemetry::enabled() { return false; }

void Telemetry::event(const std::string&, const std::string&, const std::optional<std::string>&,
                      const Extra&) {}
void Telemetry::warn(const std::string&, const std::string&, const std::optional<std::string>&,
                     const Extra&) {}
void Telemetry::critical(const std::string&, const std::string&,
                         const std::optional<std::string>&, const Extra&) {}
void Telemetry::error(const std::exception&, const std::string&, const Extra&) {}
void Telemetry::crumb(const std::string&, const std::string&, Level, const Extra&) {}

}  // namespace quorbel
