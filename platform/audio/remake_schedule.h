#pragma once

#include <cstdint>
#include <optional>

namespace quorbel::platform {

// When a record stream whose stream failed is made again. A source that
// went and came back, or changed (a card's profile, a port), is tried at
// once; one that stays as it was while every new stream on it fails soon
// after being made is tried after a pause that doubles each time, so a
// server that refuses it is not asked again on every cycle. A stream that
// ran a while before it failed starts afresh. Times are seconds on one
// monotonic clock.
class RemakeSchedule {
 public:
  // Which source a stream is made on, as the server listed it: its index,
  // and what it is apart from its state (its format and properties,
  // hashed): a stream being made wakes its source, and that is no change.
  struct Source {
    std::uint32_t index = UINT32_MAX;
    std::uint64_t shape = 0;
    bool operator==(const Source&) const = default;
  };

  static constexpr double firstPauseSeconds = 0.1;
  static constexpr double longestPauseSeconds = 10.0;
  // A stream that ran this long failed for a reason of its own.
  static constexpr double steadySeconds = 5.0;

  // A stream was made on `source` at `now`.
  void made(double now, Source source);
  // It failed at `now` (or could not be made at all). True once, when
  // failing has become a habit worth one line in the log.
  bool failed(double now);
  // Whether to make it again at `now`, its source being `source`.
  bool due(double now, Source source) const;
  // When the pause ends, while a failed stream waits one out.
  std::optional<double> pauseEnds() const;
  // When to look at it again with no word from the server: when the pause
  // ends, while its source is listed. One whose source is not listed waits
  // for the server to say it came, however long that takes; looking
  // sooner finds nothing to make it on.
  std::optional<double> lookAgainAt(bool sourceListed) const;

 private:
  Source source_;
  double madeAt_ = 0.0;
  double pause_ = 0.0;  // 0: none
  double retryAt_ = 0.0;
  bool waiting_ = false;  // failed, not made again since
  int quickFailures_ = 0;
  bool told_ = false;
};

}  // namespace quorbel::platform
