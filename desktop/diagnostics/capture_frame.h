#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/capture/audio_process.h"
#include "desktop/capture/capture_engine.h"
#include "desktop/diagnostics/diagnostic_context.h"

namespace quorbel::diagnostics {

// The steps every recording test shares: a fresh engine started on all
// system audio with the microphone into the downloads folder, and a stop
// that deletes the recording before it is judged.
class CaptureFrame {
 public:
  CaptureFrame(const DiagnosticContext& ctx, std::string word);
  ~CaptureFrame();

  CaptureEngine& engine() { return *engine_; }
  // False after printing "<word>: старт не удался: <error>".
  bool start(const std::optional<AudioProcess>& target = std::nullopt, bool includeMic = true);
  // Absent after printing "<word>: нет результата". The recording is gone
  // either way.
  std::optional<CaptureResult> stop();

 private:
  const DiagnosticContext& ctx_;
  std::string word_;
  std::unique_ptr<CaptureEngine> engine_;
  bool started_ = false;
};

}  // namespace quorbel::diagnostics
