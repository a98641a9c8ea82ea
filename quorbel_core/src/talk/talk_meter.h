#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorbel::core {

// What the meter heard over a whole recording, in seconds of speech.
struct TalkSummary {
  double micSpeechSecs = 0.0;
  double sysSpeechSecs = 0.0;
  std::uint64_t frames = 0;
  std::uint32_t turns = 0;
  bool echo = false;
};

// Listens to the two tracks of one recording, one pair of RMS levels per
// 50 ms window (track A the own microphone, track B the other side), and
// finds syllable-rich stretches of speech, turns between the tracks and
// whether the microphone merely echoes the other side.
//
// push() runs on the capture's processing queue for every window: it does a
// fixed amount of work and never allocates.
class TalkMeter {
 public:
  static constexpr float kInitialFloor = 0.0005f;
  static constexpr float kFloorRise = 1.0115f;
  static constexpr float kLoudOverFloor = 4.0f;
  static constexpr float kLoudMin = 0.005f;
  static constexpr double kWindowSecs = 0.05;
  static constexpr std::uint32_t kHistory = 7;
  static constexpr std::uint32_t kLags = 7;
  static constexpr std::uint32_t kRunHangover = 6;
  static constexpr std::uint32_t kMinRunWindows = 6;
  static constexpr double kMinDipsPerSec = 1.5;
  static constexpr std::uint32_t kTurnGapWindows = 40;
  static constexpr std::uint64_t kMinEchoWindows = 100;
  static constexpr double kEchoCorrelation = 0.6;

  void push(float a, float b) noexcept;
  // Interleaved stereo samples (A, B, A, B, ...); a partial window is kept
  // for the next call. An odd trailing sample is ignored.
  void pushInterleaved(std::span<const float> samples, std::uint32_t sampleRate) noexcept;
  // The capture device was released: open runs close and no turn spans the gap.
  void pause() noexcept;
  // Closes open runs (as pause) and answers the figures; asking twice gives
  // the same figures.
  TalkSummary summary() noexcept;

 private:
  struct Track {
    float floor = kInitialFloor;
    std::array<float, kHistory> history{};  // oldest first
    std::uint32_t filled = 0;
    bool active = false;
    std::uint32_t runStart = 0;
    std::uint32_t lastLoud = 0;
    std::uint32_t dips = 0;
    std::uint32_t loud = 0;
    std::uint32_t solo = 0;
    bool hasLastRun = false;
    std::uint32_t lastRunEnd = 0;
    std::uint64_t speechWindows = 0;
    double weighted = 0.0;

    // Feeds one cleaned level; answers whether the window is a syllable dip.
    bool feed(float level) noexcept;
    bool isLoud(float level) const noexcept;
  };

  struct LagSums {
    std::uint64_t n = 0;
    double a = 0.0;
    double b = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    double ab = 0.0;
  };

  void advanceRun(Track& self, bool loud, bool dip, std::uint32_t w, bool otherLoud, bool isB) noexcept;
  void closeRun(Track& self, const Track& other, std::uint32_t end, bool weigh) noexcept;
  bool echoDetected() const noexcept;

  Track a_;
  Track b_;
  std::uint32_t window_ = 0;
  std::uint64_t frames_ = 0;
  std::uint32_t turns_ = 0;
  std::array<LagSums, kLags> lags_{};
  std::array<float, kLags> bDelay_{};  // newest first: index k is k windows ago
  double pendingA_ = 0.0;
  double pendingB_ = 0.0;
  std::uint32_t pendingCount_ = 0;
};

}  // namespace quorbel::core
