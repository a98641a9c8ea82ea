#pragma once

namespace quorbel::platform {

// How fast a device's clock runs against the monotonic clock, from
// readings of it that each may be off by milliseconds (a server reports a
// device's time from deliveries and latency estimates that move in steps).
// A line is fitted through the readings of the last minute or so, and its
// slope is believed only beyond what the readings' scatter leaves in
// doubt: a young or noisy fit gives 1, a settled one the device's pace to
// within some tens of ppm. A crystal keeps one pace for hours, so a long
// memory costs nothing but the time to learn it.
class PaceFit {
 public:
  explicit PaceFit(double memorySeconds = 60.0) : memory_(memorySeconds) {}

  // The device's clock showed `device` seconds at `monotonic` seconds.
  void add(double monotonic, double device);
  // The device stood still or jumped: what was learnt says nothing more.
  void reset() { *this = PaceFit(memory_); }

  // The device's seconds per monotonic second.
  double pace() const;
  // Seconds of readings behind the fit, as weighted.
  double span() const;

 private:
  double memory_;
  bool any_ = false;
  // Readings are taken relative to the first, and the device's time as its
  // lead over the monotonic clock's, to keep the sums small.
  double t0_ = 0.0, d0_ = 0.0, last_ = 0.0;
  // Sums over the readings, each weighed down as it ages.
  double w_ = 0.0, t_ = 0.0, y_ = 0.0, tt_ = 0.0, ty_ = 0.0, yy_ = 0.0;
};

}  // namespace quorbel::platform
