#include "desktop/services/telemetry_gate.h"

#include <climits>

namespace quorbel {

namespace {
// Sweeping costs a pass over every key; once a minute keeps it off the path
// of a burst of reports.
constexpr double kSweepEvery = 60;
}  // namespace

TelemetryGate::Result TelemetryGate::allow(const std::string& key, double interval, double now) {
  if (now >= nextSweep_) sweep(now);
  auto [it, inserted] = entries_.try_emplace(key);
  Entry& entry = it->second;
  if (!inserted && now - entry.lastSent < interval) {
    if (entry.suppressed < INT_MAX) ++entry.suppressed;
    return {false, 0};
  }
  const int held = entry.suppressed;
  entry.lastSent = now;
  entry.interval = interval;
  entry.suppressed = 0;
  return {true, held};
}

void TelemetryGate::sweep(double now) {
  nextSweep_ = now + kSweepEvery;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const double since = now - it->second.lastSent;
    const bool windowPassed = since >= it->second.interval;
    const bool forget = windowPassed && (it->second.suppressed == 0 ||
                                         since >= it->second.interval + kHeldCountLifetime);
    it = forget ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace quorbel
