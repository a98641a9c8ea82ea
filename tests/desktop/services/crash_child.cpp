// A process that starts telemetry and then dies of SIGSEGV, leaving its
// crash report in the folder named by its first argument. The info
// dictionary comes from QUORBEL_BUNDLE_INFO, as in an installed copy.
#include <csignal>

#include "desktop/services/telemetry.h"
#include "platform/defaults/memory_defaults.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static quorbel::platform::MemoryDefaults defaults;
  defaults.setString("telemetryDeviceID", "CHILD-DEVICE");
  quorbel::Telemetry::Environment env;
  env.defaults = &defaults;
  env.crashFolder = argv[1];
  quorbel::Telemetry::install(env);
  quorbel::Telemetry::start();
  if (!quorbel::Telemetry::enabled()) return 3;
  quorbel::Telemetry::identify("acc-crash", true);
  quorbel::Telemetry::crumb("перед падением", "test", quorbel::Telemetry::Level::info,
                            {{"password", "never-on-disk"}});
  std::raise(SIGSEGV);
  return 4;
}
