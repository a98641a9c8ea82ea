#include "desktop/diagnostics/diagnostic_modes.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "desktop/diagnostics/capture_modes.h"
#include "desktop/diagnostics/device_modes.h"
#include "desktop/diagnostics/diagnostic_world.h"
#include "desktop/diagnostics/disk_gate.h"
#include "desktop/diagnostics/ffi_test.h"
#include "desktop/diagnostics/mic_test.h"
#include "desktop/diagnostics/self_test.h"
#include "desktop/diagnostics/store_modes.h"
#include "desktop/diagnostics/telemetry_check.h"
#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"

namespace quorbel::diagnostics {

namespace {

// Runs `mode` in the world the environment names; a world that cannot be
// read ends the mode with status 1 and its reason on standard error.
template <class Mode>
int inWorld(Mode&& mode) {
  std::optional<DiagnosticWorld> world;
  try {
    world.emplace(std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "quorbel: " << error.what() << '\n';
    return 1;
  }
  const int status = mode(world->context());
  std::cout.flush();
  return status;
}

using Plain = int (*)(const DiagnosticContext&);

ModeEntry plain(Plain mode) {
  return [mode](const std::vector<std::string>&, double) { return inWorld(mode); };
}

ModeEntry timed(int (*mode)(const DiagnosticContext&, double)) {
  return [mode](const std::vector<std::string>&, double seconds) {
    return inWorld([&](const DiagnosticContext& ctx) { return mode(ctx, seconds); });
  };
}

}  // namespace

void forEachDiagnosticMode(const std::function<void(std::string_view, ModeEntry)>& add) {
  add("ffitest", plain(runFfiTest));
  add("mictest", [](const std::vector<std::string>&, double) {
    return inWorld([](const DiagnosticContext& ctx) {
      return runMicTest(ctx, DesktopFacts{}, static_cast<std::int32_t>(::getpid()));
    });
  });
  add("devices", plain(runDevicesTest));
  add("switchtest", plain(runSwitchTest));
  add("silencetest", plain(runSilenceTest));
  add("holdtest", plain(runHoldTest));
  add("ratetest", plain(runRateTest));
  add("writertest", plain(runWriterTest));
  add("switchdeep", plain(runSwitchDeepTest));
  add("switchrate", plain(runSwitchRateTest));
  add("pausetest", plain(runPauseTest));
  add("mutetest", timed(runMuteTest));
  add("storerec", timed(runStoreRec));
  add("diskgate", plain(runDiskGate));
  add("telemetrytest", [](const std::vector<std::string>&, double) {
    return inWorld([](const DiagnosticContext& ctx) {
      TelemetryCheckInputs inputs;
      inputs.defaults = &standardDefaults();
      // A mode starts no account session: reports go out as a signed-out user.
      inputs.identify = [] { Telemetry::identify(std::nullopt, false); };
      if (const char* home = std::getenv("HOME")) inputs.home = home;
      return runTelemetryTest(ctx, inputs);
    });
  });
  add("selftest", [](const std::vector<std::string>& args, double seconds) {
    return inWorld([&](const DiagnosticContext& ctx) {
      const std::optional<std::string> query =
          args.size() >= 2 ? std::optional<std::string>(args[1]) : std::nullopt;
      return runSelfTest(ctx, SelfTestOptions::fromEnvironment(seconds, query));
    });
  });
}

}  // namespace quorbel::diagnostics
