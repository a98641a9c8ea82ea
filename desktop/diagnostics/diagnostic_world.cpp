#include "desktop/diagnostics/diagnostic_world.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/services/app_settings.h"
#include "desktop/services/private_temp.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/workspace/sim_world_facts.h"

namespace quorbel::diagnostics {

namespace fs = std::filesystem;
namespace p = platform;

namespace {

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs file: "$HOME/..." or an
// absolute path, in double quotes.
std::optional<fs::path> userDirsDownload(const fs::path& file, const fs::path& home) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    if (line.rfind(key, 0) != 0) continue;
    const auto end = line.find('"', key.size());
    if (end == std::string::npos) return std::nullopt;
    std::string value = line.substr(key.size(), end - key.size());
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value.front() == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

fs::path downloadsFolder() {
  const fs::path home = homeFolder();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path configHome = config && *config == '/' ? fs::path(config) : home / ".config";
  std::error_code ec;
  if (auto dir = userDirsDownload(configHome / "user-dirs.dirs", home); dir && fs::is_directory(*dir, ec)) {
    return *dir;
  }
  return home;
}

DiagnosticWorld::DiagnosticWorld(std::ostream& out, std::ostream& err) {
  const char* file = std::getenv("QUORBEL_SIM_WORLD");
  if (file && *file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(std::string("не открылся мир ") + file);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
      throw std::runtime_error(std::string("мир не JSON: ") + file);
    }
    virtual_ = json.value("clock", std::string()) == "virtual";
    world_ = std::make_shared<p::SimAudioWorld>(virtual_ ? static_cast<const p::Clock&>(clock_)
                                                         : p::SystemClock::shared());
    world_->load(json, fs::path(file).parent_path());
    p::AudioSystem::install(world_);
    // Its applications, processes and accessibility trees stand for this
    // desktop's, as its pids are not real processes.
    p::installSimWorldFacts(json, fs::path(file).parent_path(), virtual_ ? &clock_ : nullptr);
    if (virtual_) {
      pump_ = world_->pumpOn(loop_, 0.005);
    } else {
      world_->startRealtimePump();
    }
  } else {
    p::AudioSystem::chooseAtStart();
  }
  ctx_.out = &out;
  ctx_.err = &err;
  ctx_.capture = CaptureEnvironment::standard();
  if (virtual_) {
    ctx_.capture.clock = &clock_;
    ctx_.capture.drainQueue = std::make_shared<p::ManualQueue>(loop_);
    ctx_.sleeper = [this](double seconds) { loop_.advance(seconds); };
  } else {
    ctx_.sleeper = [](double seconds) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
  }
  ctx_.micAuthorization = &p::AudioSystem::current().micAuthorization;
  ctx_.store = &RecordingsStore::shared();
  ctx_.downloads = downloadsFolder();
  try {
    ctx_.tempFolder = privateTempFolder();
  } catch (const std::exception& error) {
    err << "нет своей временной папки: " << error.what() << '\n';
  }
  ctx_.pinnedMicUID = AppSettings::shared().micUID();
}

DiagnosticWorld::~DiagnosticWorld() {
  pump_.cancel();
  if (world_ && !virtual_) world_->stopRealtimePump();
}

}  // namespace quorbel::diagnostics
