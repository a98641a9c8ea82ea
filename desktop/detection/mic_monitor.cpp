#include "desktop/detection/mic_monitor.h"

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/detection/audio_processes.h"
#include "desktop/services/telemetry.h"
#include "quorbel/qor.h"

namespace quorbel {

namespace p = platform;

namespace {

constexpr std::string_view kWebKitHelperPrefix = "com.apple.WebKit.";

bool isRunning(const p::AudioHal& hal, const AudioProcess& proc, std::uint32_t selector) {
  auto value = audioUInt32Property(hal, proc.id, selector, p::scope::global);
  return value && *value == 1;
}

}  // namespace

std::optional<AppRole> appRoleFromRaw(std::int32_t raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<AppRole>(raw);
}

std::int32_t MicMonitor::rawRole(const std::string& name, capture::AppChoice choice) {
  return qor_app_kind_with_choice(name.c_str(), capture::ffiValue(choice));
}

AppRole MicMonitor::role(const std::string& name, capture::AppChoice choice) {
  return appRoleFromRaw(rawRole(name, choice)).value_or(AppRole::other);
}

std::optional<std::string> MicMonitor::webKitOwnerBundle(std::int32_t pid) const {
  auto owner = facts.processes().responsiblePid(pid);
  if (!owner || *owner < 1 || *owner == pid) return std::nullopt;
  auto app = facts.applications().application(*owner);
  if (!app || app->bundleID.empty()) return std::nullopt;
  return app->bundleID;
}

std::string MicMonitor::executableName(std::int32_t pid) const {
  const auto exe = facts.processes().executablePath(pid);
  if (!exe.ok()) {
    // A process that ended since the audio server listed it is no fault.
    if (exe.error != ESRCH) {
      Telemetry::warn("система не отдала путь процесса, держатель микрофона без имени",
                      "detect.no_process_path", std::nullopt,
                      {{"pid", pid}, {"errno", exe.error}});
    }
    return {};
  }
  return std::filesystem::path(exe.path).filename().string();
}

std::string MicMonitor::holderName(const AudioProcess& proc) const {
  if (proc.bundleID.starts_with(kWebKitHelperPrefix)) {
    if (auto owner = webKitOwnerBundle(proc.pid)) return *owner;
  }
  if (!proc.bundleID.empty()) return proc.bundleID;
  std::string name = executableName(proc.pid);
  if (!name.empty()) return name;
  return "pid:" + std::to_string(proc.pid);
}

MicHolders MicMonitor::currentMicHolders(std::int32_t excluding) const {
  const p::AudioHal& hal = facts.audio();
  std::vector<MicHolder> kept;
  MicHolders out;
  for (auto& proc : listAudioProcesses(hal)) {
    if (proc.pid == excluding) continue;
    if (!isRunning(hal, proc, p::selector::processIsRunningInput)) continue;
    MicHolder holder{proc, holderName(proc)};
    const auto choice = choices ? choices(holder.name) : capture::AppChoice::unasked;
    if (rawRole(holder.name, choice) == static_cast<std::int32_t>(AppRole::notCall)) {
      if (!out.denied) out.denied = std::move(holder);
      continue;
    }
    kept.push_back(std::move(holder));
  }
  for (auto& holder : kept) {
    if (isRunning(hal, holder.proc, p::selector::processIsRunningOutput)) {
      out.candidate = std::move(holder);
      return out;
    }
  }
  if (!kept.empty()) out.candidate = std::move(kept.front());
  return out;
}

std::vector<std::string> MicMonitor::phoneMicHolders() const {
  const p::AudioHal& hal = facts.audio();
  std::vector<p::AudioObjectID> phones;
  for (const auto& device : audioInputDevices(hal)) {
    if (isContinuityMic(hal, device.id)) phones.push_back(device.id);
  }
  if (phones.empty()) return {};
  std::vector<std::string> out;
  for (const auto& proc : listAudioProcesses(hal)) {
    for (auto device : audioPropertyArray<std::uint32_t>(hal, proc.id, p::selector::processDevices,
                                                         p::scope::input)) {
      if (std::find(phones.begin(), phones.end(), device) != phones.end()) {
        out.push_back(holderName(proc));
        break;
      }
    }
  }
  return out;
}

}  // namespace quorbel
