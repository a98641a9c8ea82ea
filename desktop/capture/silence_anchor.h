#pragma once

#include <memory>
#include <mutex>

#include "desktop/capture/capture_reports.h"
#include "platform/audio/output_keep_alive.h"

namespace quorbel {

// Keeps an output engine playing silence at volume 0 while a capture runs,
// so the system's output stays awake. Raising it while it runs does
// nothing; a failure to raise it is reported once until it succeeds or is
// stopped.
class SilenceAnchor {
 public:
  explicit SilenceAnchor(platform::OutputKeepAlive& output,
                         CaptureReports reports = CaptureReports::telemetry());
  ~SilenceAnchor();

  SilenceAnchor(const SilenceAnchor&) = delete;
  SilenceAnchor& operator=(const SilenceAnchor&) = delete;

  void start();
  void stop();
  // Whether the engine exists and runs.
  bool isRunning() const;

 private:
  void reportOnce(const std::string& message, const std::string& op);

  platform::OutputKeepAlive& output_;
  CaptureReports reports_;
  mutable std::mutex lock_;
  std::unique_ptr<platform::OutputEngine> engine_;
  bool failureReported_ = false;
};

}  // namespace quorbel
