#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace quorbel {

// Per-key rate gate: a key passes at most once per interval, and the repeats
// held back in between are counted and handed to the next one that passes.
//
// Times are seconds of a monotonic clock, so a wall-clock step cannot close a
// key for longer than its interval. Keys are forgotten once their window has
// passed and nothing is held for them; a held count is kept until its key
// passes again, but not beyond a day, so the gate stays small over weeks of
// running even when keys carry changing values.
class TelemetryGate {
 public:
  struct Result {
    bool ok = false;
    int suppressed = 0;
  };

  // How long past its window a key keeps an unreported held count.
  static constexpr double kHeldCountLifetime = 24 * 3600;

  Result allow(const std::string& key, double interval, double now);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    double lastSent = 0;
    double interval = 0;
    int suppressed = 0;
  };

  void sweep(double now);

  std::unordered_map<std::string, Entry> entries_;
  double nextSweep_ = 0;
};

}  // namespace quorbel
