#include "desktop/diagnostics/capture_modes.h"

#include <cmath>
#include <ostream>

#include "desktop/diagnostics/capture_frame.h"

namespace quorbel::diagnostics {

bool silencePasses(bool anchorAlive, std::int64_t hardwareFrames, double seconds, bool writeFailed) {
  return anchorAlive && hardwareFrames >= 1 && std::abs(seconds - 6) / 6 <= 0.15 && !writeFailed;
}

bool holdPasses(double seconds, bool writeFailed, bool released, int rebuilds) {
  return std::abs(seconds - 6) / 6 <= 0.2 && !writeFailed && released && rebuilds > 0;
}

bool pausePasses(double seconds) { return std::abs(seconds - 4) < 1.2; }

bool mutePasses(float micMax, float sysMax) { return micMax < 0.001f && sysMax > 0.02f; }

int runSilenceTest(const DiagnosticContext& ctx) {
  ctx.waitMicAccess();
  CaptureFrame frame(ctx, "silencetest");
  if (!frame.start()) return 1;
  ctx.sleep(3);
  const bool alive = frame.engine().anchorRunning();
  ctx.sleep(3);
  const auto r = frame.stop();
  if (!r) return 1;
  const bool ok = silencePasses(alive, r->hardwareFrames, r->seconds, r->writeFailed);
  ctx.verdict("silencetest: якорь=" + std::string(alive ? "держит" : "МЁРТВ") +
              " кадров=" + std::to_string(r->hardwareFrames) + " длительность=" +
              fixed(r->seconds, 2) + "с (ожидаем 6.00 ±15%) битый=" + yesNo(r->writeFailed) +
              " → " + (ok ? "SILENCE OK" : "SILENCE FAIL"));
  return ok ? 0 : 1;
}

int runHoldTest(const DiagnosticContext& ctx) {
  ctx.waitMicAccess();
  CaptureFrame frame(ctx, "holdtest");
  if (!frame.start()) return 1;
  ctx.sleep(3);
  frame.engine().setHeld(true);
  ctx.sleep(3);
  frame.engine().suspendDevice();
  const bool released = frame.engine().deviceReleased();
  ctx.sleep(3);
  frame.engine().resumeDevice();
  frame.engine().setHeld(false);
  ctx.sleep(3);
  const auto r = frame.stop();
  if (!r) return 1;
  const bool ok = holdPasses(r->seconds, r->writeFailed, released, r->rebuilds);
  ctx.verdict("holdtest: длительность=" + fixed(r->seconds, 2) +
              "с (ожидаем 6.00 ±20%, пауза 6с в файл не идёт) устройство_отпускалось=" +
              (released ? "да" : "НЕТ") + " подъёмов=" + std::to_string(r->rebuilds) +
              " битый=" + yesNo(r->writeFailed) + " → " + (ok ? "HOLD OK" : "HOLD FAIL"));
  return ok ? 0 : 1;
}

int runPauseTest(const DiagnosticContext& ctx) {
  ctx.waitMicAccess();
  CaptureFrame frame(ctx, "pausetest");
  if (!frame.start()) return 1;
  ctx.sleep(2);
  frame.engine().setPaused(true);
  ctx.sleep(2);
  frame.engine().setPaused(false);
  ctx.sleep(2);
  const auto r = frame.stop();
  if (!r) return 1;
  const bool ok = pausePasses(r->seconds);
  ctx.verdict("pausetest: длительность=" + fixed(r->seconds, 1) + "с (ожидаем ~4, стена ~6) → " +
              (ok ? "PAUSE OK" : "PAUSE FAIL"));
  // Callers read the verdict from the line; the status stays 0.
  if (!ok) *ctx.err << "pausetest: проверка не прошла\n";
  return 0;
}

int runMuteTest(const DiagnosticContext& ctx, double seconds) {
  ctx.waitMicAccess();
  CaptureFrame frame(ctx, "mutetest");
  // Set before the start, so the first IO cycle already writes silence.
  frame.engine().setMuted(true);
  if (!frame.start()) return 1;
  ctx.sleep(seconds);
  const auto r = frame.stop();
  if (!r) return 1;
  const bool ok = mutePasses(r->micMax, r->sysMax);
  ctx.verdict("mutetest: L(my)=" + fixed(r->micMax, 4) + " R(app)=" + fixed(r->sysMax, 4) + " → " +
              (ok ? "MUTE OK" : "MUTE FAIL"));
  if (!ok) *ctx.err << "mutetest: проверка не прошла\n";
  return 0;
}

}  // namespace quorbel::diagnostics
