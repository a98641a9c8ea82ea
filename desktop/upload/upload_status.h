#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/upload/upload_block.h"
#include "platform/runloop/clock.h"

namespace quorbel {

// What the uploader reports into: the refusal shown now and the two kinds of
// announcement. Used on the main loop only.
class UploadStatusSink {
 public:
  struct Reason {
    UploadBlock block = UploadBlock::unknown;
    // Only for fileTooLarge and notMedia: the refused recording.
    std::optional<std::filesystem::path> file;

    bool operator==(const Reason&) const = default;
    auto operator<=>(const Reason&) const = default;
  };

  virtual ~UploadStatusSink() = default;
  virtual const std::optional<Reason>& reason() const = 0;
  virtual void apply(const std::optional<Reason>& reason) = 0;
  // True when the refusal was announced now, false when it had been before.
  virtual bool blocked(UploadBlock block, const std::optional<std::filesystem::path>& file) = 0;
  // True when the delivery note was announced now.
  virtual bool delivered(const std::string& title, const std::string& body) = 0;
};

// What the user is told about uploading: the refusal that holds recordings
// back, announced once each; the recording being sent; the last success; the
// delivery notes of the current queue pass. Main loop only; memory only.
class UploadStatus final : public UploadStatusSink {
 public:
  struct Environment {
    const platform::Clock* clock = &platform::SystemClock::shared();
    // Shows a system notice (title, body).
    std::function<void(const std::string& title, const std::string& body)> post;
    // How many recordings wait in the queue now.
    std::function<int()> queueCount;
    // Sends the "upload.blocked" event; the telemetry event by default.
    std::function<void(UploadBlock block, int queued)> blockedEvent;
    // Whether no tray shows the icon now; none: a tray does.
    std::function<bool()> trayHostMissing;
  };

  explicit UploadStatus(Environment environment);

  const std::optional<Reason>& reason() const override { return reason_; }
  void apply(const std::optional<Reason>& reason) override;
  bool blocked(UploadBlock block, const std::optional<std::filesystem::path>& file) override;
  bool delivered(const std::string& title, const std::string& body) override;

  void succeeded(const std::optional<std::filesystem::path>& file);
  void sweepReasons(const std::vector<std::filesystem::path>& queue);
  void resetDelivered();

  std::optional<std::string> sendingName;
  const std::optional<platform::Clock::WallTime>& lastSuccessAt() const { return lastSuccessAt_; }
  const std::optional<std::string>& deliveredNote() const { return deliveredNote_; }
  const std::set<Reason>& notified() const { return notified_; }

  static std::optional<Reason> reasonAfterSuccess(const std::optional<Reason>& current,
                                                  const std::optional<std::filesystem::path>& done);
  static std::optional<Reason> reasonAfterSweep(const std::optional<Reason>& current,
                                                const std::vector<std::filesystem::path>& queue);
  static std::set<Reason> notifiedAfterSweep(const std::set<Reason>& notified,
                                             const std::vector<std::filesystem::path>& queue);
  // The refusal as stored: the file kept only for the per-file blocks.
  static Reason reasonFor(UploadBlock block, const std::optional<std::filesystem::path>& file);

 private:
  Environment env_;
  std::optional<Reason> reason_;
  std::set<Reason> notified_;
  std::optional<platform::Clock::WallTime> lastSuccessAt_;
  std::optional<std::string> deliveredNote_;
  std::set<std::string> saidDelivered_;
};

}  // namespace quorbel
