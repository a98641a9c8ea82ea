#include "desktop/diagnostics/diagnostic_modes.h"

#include <unistd.h>

#include <iostream>

#include <QApplication>
#include <optional>

#include "desktop/diagnostics/ax_probes.h"
#include "desktop/diagnostics/ax_watch.h"
#include "desktop/diagnostics/capture_modes.h"
#include "desktop/diagnostics/device_modes.h"
#include "desktop/diagnostics/diagnostic_world.h"
#include "desktop/diagnostics/disk_gate.h"
#include "desktop/diagnostics/ffi_test.h"
#include "desktop/diagnostics/mic_test.h"
#include "desktop/diagnostics/screenshots.h"
#include "desktop/diagnostics/self_test.h"
#include "desktop/diagnostics/store_modes.h"
#include "desktop/diagnostics/telemetry_check.h"
#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"
#include "platform/runloop/qt_main_loop.h"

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

// The accessibility probes read the applications and trees of the world,
// on its clock.
AxProbeContext probeContext(const DiagnosticContext& ctx) {
  AxProbeContext p;
  p.ctx = &ctx;
  p.facts.clock = ctx.capture.clock;
  p.ownPid = static_cast<std::int32_t>(::getpid());
  return p;
}

}  // namespace

void forEachDiagnosticMode(const std::function<void(std::string_view, ModeEntry)>& add) {
  add("ffitest", plain(runFfiTest));
  add("mictest", [](const std::vector<std::string>&, double) {
    return inWorld([](const DiagnosticContext& ctx) {
      return runMicTest(ctx, DesktopFacts{}, static_cast<std::int32_t>(::getpid()));
    });
  });
  add("axclick", [](const std::vector<std::string>& a, double) {
    return inWorld([&](const DiagnosticContext& ctx) {
      return runAxClick(probeContext(ctx), a.at(0), a.at(1), a.at(2));
    });
  });
  add("axprobe", [](const std::vector<std::string>& a, double) {
    return inWorld(
        [&](const DiagnosticContext& ctx) { return runAxProbe(probeContext(ctx), a.at(0), a.at(1)); });
  });
  add("axdump", [](const std::vector<std::string>& a, double) {
    return inWorld([&](const DiagnosticContext& ctx) { return runAxDump(probeContext(ctx), a.at(0)); });
  });
  add("axattrs", [](const std::vector<std::string>& a, double) {
    return inWorld([&](const DiagnosticContext& ctx) {
      return runAxAttrs(probeContext(ctx), a.at(0), a.at(1), a.at(2));
    });
  });
  add("axwatch", [](const std::vector<std::string>& a, double seconds) {
    return inWorld([&](const DiagnosticContext& ctx) {
      return runAxWatch(probeContext(ctx), a.at(0), seconds, a.at(2));
    });
  });
  add("axguideshot", [](const std::vector<std::string>& a, double) {
    // Widgets need an application object; offscreen when there is no display.
    platform::QtMainLoop::chooseHeadlessPlatform();
    int argc = 1;
    char name[] = "quorbel";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    return inWorld([&](const DiagnosticContext& ctx) { return runAxGuideShot(ctx, a.at(0)); });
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
