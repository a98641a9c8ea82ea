// The recording's device between the core's release and resume, and the
// process it follows as the audio server lists it now.
#include "desktop/capture/capture_engine.h"
#include "desktop/shell/app_delegate.h"
#include "platform/audio/audio_hal.h"

namespace quorbel {

bool AppDelegate::processListed(const AudioProcess& proc) const {
  std::int32_t pid = 0;
  std::uint32_t size = sizeof(pid);
  const platform::PropertyAddress address{platform::selector::processPID, platform::scope::global,
                                          platform::kElementMain};
  // Only the server's own "no such object" counts: a read that fails for
  // another reason says nothing of the process.
  return s_.hal.getPropertyData(proc.id, address, size, &pid) != platform::status::badObject;
}

void AppDelegate::followHolder(const std::optional<ShellHolder>& candidate) {
  if (!engine_ || captureWasManual_ || !currentTarget_ || !candidate) return;
  if (candidate->name != coreAppID_ || candidate->proc.id == currentTarget_->id) return;
  // A restarted audio server lists every process anew, and forgets the
  // one the recording began with: the holder it lists under the same name
  // is the call's.
  if (!processListed(*currentTarget_)) currentTarget_ = candidate->proc;
}

void AppDelegate::resumeCapture() {
  if (!engine_) return;
  if (!currentTarget_) {
    engine_->resumeDevice();
    return;
  }
  // Until the holder is back on the server that answers now there is
  // nothing to tap: the recording waits, its file kept.
  if (!processListed(*currentTarget_)) return;
  engine_->resumeDevice(currentTarget_);
}

}  // namespace quorbel
