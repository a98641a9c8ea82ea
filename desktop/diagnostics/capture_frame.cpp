#include "desktop/diagnostics/capture_frame.h"

#include <ostream>
#include <system_error>

namespace quorbel::diagnostics {

namespace fs = std::filesystem;

CaptureFrame::CaptureFrame(const DiagnosticContext& ctx, std::string word)
    : ctx_(ctx), word_(std::move(word)), engine_(ctx.engine()) {}

CaptureFrame::~CaptureFrame() {
  // An early way out (a skip after the start) still leaves no recording.
  if (started_) stop();
}

bool CaptureFrame::start(const std::optional<AudioProcess>& target, bool includeMic) {
  try {
    engine_->start(target, ctx_.captureFile(), includeMic);
  } catch (const std::exception& error) {
    *ctx_.out << word_ << ": старт не удался: " << error.what() << '\n';
    return false;
  }
  started_ = true;
  return true;
}

std::optional<CaptureResult> CaptureFrame::stop() {
  started_ = false;
  std::optional<CaptureResult> result = engine_->stop();
  std::error_code ec;
  if (!result) {
    // Whatever a failed stop left at the test's name goes too.
    fs::remove(ctx_.captureFile(), ec);
    *ctx_.out << word_ << ": нет результата\n";
    return std::nullopt;
  }
  fs::remove(result->outputURL, ec);
  return result;
}

}  // namespace quorbel::diagnostics
