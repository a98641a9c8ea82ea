#include "desktop/diagnostics/self_test.h"

#include <cstdlib>
#include <ostream>

#include "desktop/detection/audio_processes.h"

namespace quorbel::diagnostics {

SelfTestOptions SelfTestOptions::fromEnvironment(double seconds,
                                                 const std::optional<std::string>& argument) {
  SelfTestOptions o;
  o.seconds = seconds;
  if (const char* pid = std::getenv("QOR_PID")) o.target = pid;
  else o.target = argument;
  o.muted = std::getenv("QOR_MUTE") != nullptr;
  o.includeMic = std::getenv("QOR_NOMIC") == nullptr;
  return o;
}

int runSelfTest(const DiagnosticContext& ctx, const SelfTestOptions& options) {
  auto& out = *ctx.out;
  ctx.waitMicAccess();
  const int status = ctx.micAuthorization ? static_cast<int>(ctx.micAuthorization->status()) : 0;
  out << "selftest: доступ к аудио = " << status << " (3=authorized)\n";
  std::optional<AudioProcess> target;
  if (options.target) target = findAudioProcess(*ctx.capture.hal, *options.target);
  if (target) {
    out << "selftest: target pid=" << target->pid
        << " bundle=" << (target->bundleID.empty() ? "(нет)" : target->bundleID) << '\n';
  }
  out << "selftest: includeMic=" << (options.includeMic ? "true" : "false")
      << " target=" << (target ? "process" : "GLOBAL") << '\n';
  CaptureEngine engine(ctx.capture);
  // Set before the start: the first IO cycle must not reach the file unmuted.
  if (options.muted) engine.setMuted(true);
  try {
    engine.start(target, ctx.captureFile(), options.includeMic);
  } catch (const std::exception& error) {
    out << "selftest: старт не удался: " << error.what() << '\n';
    return 1;
  }
  ctx.sleep(options.seconds);
  const auto r = engine.stop();
  if (!r) {
    out << "selftest: нет результата\n";
    return 1;
  }
  ctx.verdict("selftest: " + fixed(r->seconds, 1) + "c L(mic)=" + fixed(r->micMax, 4) +
              " R(app)=" + fixed(r->sysMax, 4) + " sr=" + std::to_string(r->sampleRate) +
              " verdict=" + (r->sysMax > 0.05f ? "TAP_OK" : "TAP_EMPTY"));
  return 0;
}

}  // namespace quorbel::diagnostics
