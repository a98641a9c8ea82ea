#pragma once

#include <array>
#include <optional>
#include <vector>

namespace quorbel::capture {

inline constexpr std::array<int, 14> standardSampleRates = {
    8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000, 176400,
    192000};

// Two rates differ when they are further apart than this share.
inline constexpr double rateMismatchThreshold = 0.05;

// The standard rate closest to `rate` (the lower one on a tie), when it lies
// within `tolerance` of it.
std::optional<int> nearestStandardRate(double rate, double tolerance);
bool rateLooksWrong(int declared, int measured);

// Measures the rate frames really arrive at from the frames counted between
// drains and the host time of the last input cycle, snaps it to a standard
// rate and confirms it once enough equal measurements came in a row.
class SampleRateProbe {
 public:
  struct Reading {
    int frames = 0;
    double at = 0;
  };

  SampleRateProbe(double minWindow, int confirmations);

  void reset();
  std::optional<int> observe(int frames, double seconds);

  double minWindow() const { return minWindow_; }
  int confirmations() const { return confirmations_; }
  const std::vector<Reading>& samples() const { return samples_; }
  double lastInterval() const { return lastInterval_; }
  int candidate() const { return candidate_; }
  int streak() const { return streak_; }
  int confirmed() const { return confirmed_; }

  static constexpr std::size_t capacity = 256;

 private:
  void trim(double now);
  // (last - first) / (n - 1) over the readings; needs two.
  double meanInterval() const;
  // Three mean intervals, with a floor for readings that came all at once.
  double threeIntervals() const;
  std::optional<int> skip(double now) {
    lastAt_ = now;
    return std::nullopt;
  }

  double minWindow_;
  int confirmations_;
  std::vector<Reading> samples_;
  std::optional<double> lastAt_;
  double lastInterval_ = 0.01;
  int candidate_ = 0;
  int streak_ = 0;
  int confirmed_ = 0;
};

}  // namespace quorbel::capture
