#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>

#include "desktop/diagnostics/diagnostic_context.h"
#include "platform/runloop/manual_loop.h"

namespace quorbel::platform {
class SimAudioWorld;
}

namespace quorbel::diagnostics {

// The world a mode runs in when the executable is started with a mode word:
// the simulated audio world named by QUORBEL_SIM_WORLD (on a manual loop when
// the file says "clock": "virtual", else in real time), or the audio system
// this machine has; the shared store, the downloads and temporary folders,
// standard output and error.
class DiagnosticWorld {
 public:
  // Throws std::runtime_error when the named world cannot be read.
  DiagnosticWorld(std::ostream& out, std::ostream& err);
  ~DiagnosticWorld();

  DiagnosticWorld(const DiagnosticWorld&) = delete;
  DiagnosticWorld& operator=(const DiagnosticWorld&) = delete;

  const DiagnosticContext& context() const { return ctx_; }
  bool virtualTime() const { return virtual_; }

 private:
  platform::ManualClock clock_;
  platform::ManualLoop loop_{clock_};
  std::shared_ptr<platform::SimAudioWorld> world_;
  platform::TimerHandle pump_;
  bool virtual_ = false;
  DiagnosticContext ctx_;
};

// The user's downloads folder: XDG_DOWNLOAD_DIR of the user-dirs file when it
// names a folder that exists, else the home folder.
std::filesystem::path downloadsFolder();

}  // namespace quorbel::diagnostics
