#pragma once

// Shared state of the telemetry front; private to its source files.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "desktop/services/error_reporter.h"
#include "desktop/services/telemetry.h"
#include "desktop/services/telemetry_gate.h"
#include "platform/runloop/locked.h"

namespace quorbel::telemetry_detail {

struct StatsValues {
  int counts[10] = {};
  double startedAt = 0;  // wall-clock seconds since 1970
};

struct QueueCache {
  double builtAt = 0;  // seconds since boot, time asleep included
  nlohmann::json section;
};

// Each box has its own lock, held for one read or change and never while
// another is taken.
struct State {
  std::atomic<bool> enabled{false};
  platform::Locked<TelemetryGate> gate;
  platform::Locked<std::optional<StatsValues>> stats;
  platform::Locked<Telemetry::BrowserCtx::Values> browser;
  platform::Locked<std::optional<QueueCache>> queueCache;

  std::mutex mutex;  // the two pointers below
  std::shared_ptr<const Telemetry::Environment> environment;
  std::shared_ptr<ErrorReporter> reporter;
};

State& state();
// The installed environment with its defaults filled in.
std::shared_ptr<const Telemetry::Environment> environment();
std::shared_ptr<ErrorReporter> reporter();
double uptime();

}  // namespace quorbel::telemetry_detail
