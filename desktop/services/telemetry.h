#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorbel {

// The application's only front to the error reporter. Every operation is
// silent while reporting is off, never throws, and may be called from any
// thread. Texts are scrubbed of secrets and rate-gated before they leave.
class Telemetry {
 public:
  using Extra = nlohmann::json;  // an object; empty when the caller has none
  enum class Level { info, warning, error };

  Telemetry() = delete;

  static bool enabled();

  static void event(const std::string& message, const std::string& op,
                    const std::optional<std::string>& dedup = std::nullopt,
                    const Extra& extra = Extra::object());
  static void warn(const std::string& message, const std::string& op,
                   const std::optional<std::string>& dedup = std::nullopt,
                   const Extra& extra = Extra::object());
  static void critical(const std::string& message, const std::string& op,
                       const std::optional<std::string>& dedup = std::nullopt,
                       const Extra& extra = Extra::object());
  // Reports a caught error value; only its scrubbed text leaves the process.
  static void error(const std::exception& error, const std::string& op,
                    const Extra& extra = Extra::object());
  static void crumb(const std::string& message, const std::string& category,
                    Level level = Level::info, const Extra& data = Extra::object());
};

}  // namespace quorbel
