#include "desktop/diagnostics/diagnostic_modes.h"

#include <unistd.h>

#include <iostream>

#include <optional>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "desktop/diagnostics/ax_probes.h"
#include "desktop/diagnostics/ax_watch.h"
#include "desktop/diagnostics/capture_modes.h"
#include "desktop/diagnostics/device_modes.h"
#include "desktop/diagnostics/diagnostic_world.h"
#include "desktop/diagnostics/disk_gate.h"
#include "desktop/diagnostics/ffi_test.h"
#include "desktop/diagnostics/icon_check.h"
#include "desktop/diagnostics/mic_test.h"
#include "desktop/diagnostics/screenshots.h"
#include "desktop/diagnostics/self_test.h"
#include "desktop/diagnostics/site_test.h"
#include "desktop/diagnostics/store_modes.h"
#include "desktop/diagnostics/telemetry_check.h"
#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"
#include "desktop/views/permissions.h"
#include "platform/accessibility/accessibility.h"
#include "platform/audio/audio_system.h"
#include "platform/notifications/freedesktop_notifications.h"
#include "platform/workspace/settings_pages.h"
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

// Widgets and drawing need an application object; offscreen when there is
// no display.
template <class Body>
int withApplication(Body&& body) {
  platform::QtMainLoop::chooseHeadlessPlatform();
  int argc = 1;
  char name[] = "quorbel";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  return body();
}

// Lets the Qt main loop run for `seconds`.
void runQtLoopFor(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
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
    return withApplication(
        [&] { return inWorld([&](const DiagnosticContext& ctx) { return runAxGuideShot(ctx, a.at(0)); }); });
  });
  add("permshot", [](const std::vector<std::string>& a, double) {
    return withApplication([&] {
      return inWorld([&](const DiagnosticContext& ctx) {
        platform::QtMainLoop main;
        auto notifications = platform::makeFreedesktopNotifications(main);
        platform::DesktopSettingsPages pages;
        Permissions perms{Permissions::Services{
            main, *ctx.capture.hal, *ctx.micAuthorization, standardDefaults(), pages,
            Permissions::notificationStatusOf(*notifications),
            Permissions::notificationRequestOf(*notifications),
            [] { return platform::Accessibility::current().isProcessTrusted(); }, nullptr,
            std::nullopt, [] { return platform::AudioSystem::serverAnswers(); }}};
        return runPermShot(ctx, perms, runQtLoopFor, a.at(0));
      });
    });
  });
  add("sitetest", [](const std::vector<std::string>& a, double seconds) {
    return inWorld([&](const DiagnosticContext& ctx) {
      // Tab reads go to the world's own queue, so they keep its time.
      return runSiteTest(probeContext(ctx), seconds, a.at(1), ctx.capture.drainQueue);
    });
  });
  add("iconcheck", [](const std::vector<std::string>&, double) {
    // The check's loss reports rewrite the lost-meeting mark: they go to a
    // copy in memory, so a real mark in the user's defaults stays.
    auto defaults = inMemoryCopyOfUserDefaults();
    useStandardDefaults(defaults);
    return withApplication([&] {
      return inWorld([&](const DiagnosticContext& ctx) {
        IconCheckInputs inputs;
        inputs.defaults = defaults.get();
        return runIconCheck(ctx, inputs);
      });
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
