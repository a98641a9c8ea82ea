#pragma once

#include <cstdint>

#include "platform/audio/pipewire/cycle_timeline.h"

namespace quorbel::platform {

// Joins the two halves of a capture's graph cycle, the microphone's and the
// call's, which arrive from two nodes of ours. Each node runs when its own
// sources have run: a call app the machine leaves unscheduled delays the
// call's node only, and the microphone's cycles go on. A half that never
// came for a cycle (its node was not run for it) leaves that cycle with
// the other half alone, once a half of a later cycle arrives.
class CyclePair {
 public:
  enum Half { mic = 0, tap = 1 };

  CyclePair(bool wantsMic, bool wantsTap) : wants_{wantsMic, wantsTap} {}

  // Whether a cycle waits for a half now and `cycle` is another one: the
  // waiting cycle's missing half will not come, and it goes out first.
  bool supersededBy(const GraphCycle& cycle) const { return waiting_ && cycle.nsec != cycle_.nsec; }

  // Keeps `half` of `cycle` (the waiting cycle, or a new one once the
  // waiting one went out); true once the cycle holds every half there is.
  bool keep(Half half, const GraphCycle& cycle) {
    if (!waiting_) {
      cycle_ = cycle;
      has_[0] = has_[1] = false;
      waiting_ = true;
    }
    has_[half] = true;
    return (has_[0] || !wants_[0]) && (has_[1] || !wants_[1]);
  }

  // The cycle went out.
  void clear() { waiting_ = false; }

  bool waiting() const { return waiting_; }
  bool has(Half half) const { return waiting_ && has_[half]; }
  const GraphCycle& cycle() const { return cycle_; }

 private:
  bool wants_[2];
  bool has_[2] = {false, false};
  bool waiting_ = false;
  GraphCycle cycle_;
};

}  // namespace quorbel::platform
