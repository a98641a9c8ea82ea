#pragma once

#include <exception>
#include <functional>
#include <string>

#include "desktop/services/telemetry.h"

namespace quorbel {

// Where the capture and store code send their reports: the telemetry front,
// or, in tests, a recorder. Ops, texts and extras are the same either way.
struct CaptureReports {
  using Extra = Telemetry::Extra;

  std::function<void(const std::string& message, const std::string& op, const Extra& extra)> warn;
  std::function<void(const std::exception& error, const std::string& op, const Extra& extra)>
      error;
  std::function<void(const std::string& message, const std::string& category, const Extra& data)>
      crumb;

  static CaptureReports telemetry();
};

}  // namespace quorbel
