#pragma once

#include <cstdint>
#include <stop_token>

namespace quorbel::upload {

// The clock and the waits of an upload, so tests can run back-offs and link
// lifetimes in virtual time.
class UploadTimer {
 public:
  virtual ~UploadTimer() = default;
  // Whole seconds on a monotonic scale, the scale of a grant's lifetime.
  virtual std::int64_t nowSec() const = 0;
  // Waits that many seconds, or until `stop` is requested, whichever comes
  // first; returns at once for fewer than 1.
  virtual void sleepSec(std::int64_t seconds, std::stop_token stop) = 0;
};

class SystemUploadTimer final : public UploadTimer {
 public:
  std::int64_t nowSec() const override;
  void sleepSec(std::int64_t seconds, std::stop_token stop) override;

  static SystemUploadTimer& shared();
};

}  // namespace quorbel::upload
