#pragma once
// The real quorbel executable in a home of its own (data, settings, state and
// runtime folders under it), on the simulated world `home/world.json`, with
// no server to reach and no system bus, its output in `home/quorbel.log`
// (or the log named).
// The display, the session bus and PATH are the test's own.
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace quorbel::test {

// `adjust` changes the environment before the start.
inline bool startQuorbelAt(QProcess& quorbel, const std::filesystem::path& home,
                           const QString& binary, const char* logName = "quorbel.log",
                           const std::function<void(QProcessEnvironment&)>& adjust = {}) {
  const auto at = [&](const char* name) { return QString::fromStdString((home / name).string()); };
  QProcessEnvironment env;
  env.insert("HOME", QString::fromStdString(home.string()));
  env.insert("XDG_DATA_HOME", at("data"));
  env.insert("XDG_CONFIG_HOME", at("config"));
  env.insert("XDG_STATE_HOME", at("state"));
  env.insert("XDG_RUNTIME_DIR", at("run"));
  env.insert("QUORBEL_SIM_WORLD", at("world.json"));
  env.insert("QUORBEL_BUNDLE_INFO", at("none.json"));
  env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorbel-system-bus");
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH"}) {
    if (const char* value = std::getenv(name)) env.insert(name, value);
  }
  if (adjust) adjust(env);
  quorbel.setProcessEnvironment(env);
  quorbel.setProcessChannelMode(QProcess::MergedChannels);
  quorbel.setStandardOutputFile(at(logName));
  quorbel.start(binary, {});
  return quorbel.waitForStarted(10000);
}

// Asks it to leave as the desktop would at logout; killed after 20 s.
inline void stopQuorbel(QProcess& quorbel) {
  if (quorbel.state() == QProcess::NotRunning) return;
  quorbel.terminate();
  if (!quorbel.waitForFinished(20000)) quorbel.kill();
}

}  // namespace quorbel::test
