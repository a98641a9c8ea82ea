#include "desktop/capture/capture_reports.h"

namespace quorbel {

CaptureReports CaptureReports::telemetry() {
  return {
      [](const std::string& message, const std::string& op, const Extra& extra) {
        Telemetry::warn(message, op, std::nullopt, extra);
      },
      [](const std::exception& failure, const std::string& op, const Extra& extra) {
        Telemetry::error(failure, op, extra);
      },
      [](const std::string& message, const std::string& category, const Extra& data) {
        Telemetry::crumb(message, category, Telemetry::Level::info, data);
      },
  };
}

}  // namespace quorbel
