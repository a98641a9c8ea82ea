#include "tests/support/chromium_browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quorbel::test {

ChromiumBrowser::ChromiumBrowser(const std::vector<std::string>& urls, const std::vector<std::string>& micOrigins,
                                 const ChromiumOptions& options) {
  nlohmann::json exceptions = nlohmann::json::object();
  for (const auto& origin : micOrigins) exceptions[origin + ",*"] = {{"setting", 1}};
  std::filesystem::create_directories(profile_ / "Default");
  writeFile(profile_ / "Default" / "Preferences",
            nlohmann::json{{"profile", {{"content_settings", {{"exceptions", {{"media_stream_mic", exceptions}}}}}}}}
                .dump());

  std::vector<std::string> args = {
      "chromium", "--no-sandbox", "--user-data-dir=" + profile_.path().string(), "--no-first-run",
      "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-quic", "--no-default-browser-check",
      "--password-store=basic", "--window-size=1200,800"};
  if (options.fakeMicrophone) args.emplace_back("--use-fake-device-for-media-stream");
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  args.insert(args.end(), urls.begin(), urls.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The variable would open the browser to the bus whatever the desktop's
  // switch says; a user's browser does not have it. The browser's own
  // temporary folders (its single-instance socket) go inside the profile,
  // which is removed with the test even when the browser had to be killed.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.rfind("ACCESSIBILITY_ENABLED=", 0) != 0 && text.rfind("TMPDIR=", 0) != 0) {
      environment.emplace_back(*entry);
    }
  }
  std::filesystem::create_directories(profile_ / "tmp");
  environment.push_back("TMPDIR=" + (profile_ / "tmp").string());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int failed = posix_spawnp(&pid_, "chromium", nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("chromium did not start");
}

ChromiumBrowser::~ChromiumBrowser() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGCONT);
  kill(-pid_, SIGTERM);
  // The browser closes its renderers and writes its profile; give it a few
  // seconds before the whole group is killed.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ChromiumBrowser::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

}  // namespace quorbel::test
