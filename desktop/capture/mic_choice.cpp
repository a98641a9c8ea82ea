#include "desktop/capture/mic_choice.h"

#include <unistd.h>

#include <set>
#include <vector>

#include "capture_core/mic_pickers.h"
#include "desktop/capture/audio_device_queries.h"

namespace quorbel {

namespace p = platform;

namespace {

std::optional<std::uint32_t> transportOf(const p::AudioHal& hal, p::AudioObjectID device) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (hal.getPropertyData(device, {p::selector::transportType, p::scope::global, p::kElementMain},
                          size, &value) != p::status::ok ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

bool isVirtualTransport(std::optional<std::uint32_t> transport) {
  return transport == p::transport::virtualDevice || transport == p::transport::aggregate;
}

// The engine's own aggregate devices.
bool isOurs(const AudioDevice& device) { return device.name.rfind("quorbel", 0) == 0; }

bool runsSomewhere(const p::AudioHal& hal, p::AudioObjectID device) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  return hal.getPropertyData(device, {p::selector::isRunningSomewhere, p::scope::input,
                                      p::kElementMain},
                             size, &value) == p::status::ok &&
         size == sizeof value && value != 0;
}

// Input devices that some other process records from, by its own account.
std::set<p::AudioObjectID> recordedByOthers(const p::AudioHal& hal) {
  std::set<p::AudioObjectID> out;
  const auto self = static_cast<std::int32_t>(::getpid());
  for (const auto process :
       audioPropertyArray<p::AudioObjectID>(hal, p::kAudioSystemObject, p::selector::processes,
                                            p::scope::global)) {
    std::int32_t pid = 0;
    std::uint32_t size = sizeof pid;
    if (hal.getPropertyData(process, {p::selector::processPID, p::scope::global, p::kElementMain},
                            size, &pid) != p::status::ok ||
        pid == self) {
      continue;
    }
    std::uint32_t running = 0;
    size = sizeof running;
    if (hal.getPropertyData(process,
                            {p::selector::processIsRunningInput, p::scope::global,
                             p::kElementMain},
                            size, &running) != p::status::ok ||
        running == 0) {
      continue;
    }
    for (const auto device : audioPropertyArray<p::AudioObjectID>(
             hal, process, p::selector::processDevices, p::scope::input)) {
      out.insert(device);
    }
  }
  return out;
}

}  // namespace

MicChoice::MicChoice(const p::AudioHal& hal, const p::LidState& lid, CaptureReports reports,
                     std::function<std::string()> pinnedUID)
    : hal_(hal), lid_(lid), reports_(std::move(reports)), pinnedUID_(std::move(pinnedUID)) {}

p::AudioObjectID MicChoice::choose(bool log, const Held& held) const {
  if (auto pinned = deviceByUID(pinnedUID())) return *pinned;
  if (auto active = activeMic(log, held)) return *active;
  return fallbackMic(log);
}

std::string MicChoice::chosenUID(const Held& held) const {
  const p::AudioObjectID mic = choose(false, held);
  if (mic == 0) return {};
  return audioStringProperty(hal_, mic, p::selector::deviceUID, p::scope::global).value_or("");
}

std::optional<p::AudioObjectID> MicChoice::deviceByUID(const std::string& uid) const {
  if (uid.empty()) return std::nullopt;
  for (const auto& device : audioInputDevices(hal_)) {
    if (audioStringProperty(hal_, device.id, p::selector::deviceUID, p::scope::global) == uid) {
      return device.id;
    }
  }
  return std::nullopt;
}

std::optional<p::AudioObjectID> MicChoice::activeMic(bool log, const Held& held) const {
  std::vector<capture::MicCandidate> running;
  int virtualRunning = 0;
  std::optional<std::set<p::AudioObjectID>> others;  // read only when needed
  for (const auto& device : audioInputDevices(hal_)) {
    const auto transport = transportOf(hal_, device.id);
    if (transport == p::transport::continuityWired ||
        transport == p::transport::continuityWireless) {
      continue;
    }
    const std::string name =
        audioStringProperty(hal_, device.id, p::selector::name, p::scope::global).value_or("?");
    if (name.find("iPhone") != std::string::npos || name.find("iPad") != std::string::npos) {
      continue;
    }
    if (isOurs(device) || !runsSomewhere(hal_, device.id)) continue;
    if (!held.outUID.empty()) {
      const auto uid = audioStringProperty(hal_, device.id, p::selector::deviceUID, p::scope::global);
      if (uid == held.outUID && uid != held.micUID) {
        // Our aggregate runs its clock device: only another recorder counts.
        if (!others) others = recordedByOthers(hal_);
        if (!others->contains(device.id)) continue;
      }
    }
    capture::MicCandidate c;
    c.id = device.id;
    c.isVirtual = isVirtualTransport(transport);
    if (c.isVirtual) ++virtualRunning;
    running.push_back(c);
  }
  const auto pick = capture::pickOwnerMic(running);
  if (!pick) return std::nullopt;
  if (log) {
    reports_.crumb("микрофон взят по факту работы (через него идёт звук)", "capture",
                   {{"устройство", label(pick->id)},
                    {"всего_работающих", running.size()},
                    {"виртуальный", pick->isVirtual},
                    {"виртуальных_рядом", virtualRunning}});
  }
  return pick->id;
}

p::AudioObjectID MicChoice::fallbackMic(bool log) const {
  p::AudioObjectID def = 0;
  std::uint32_t size = sizeof def;
  if (hal_.getPropertyData(p::kAudioSystemObject,
                           {p::selector::defaultInputDevice, p::scope::global, p::kElementMain},
                           size, &def) != p::status::ok ||
      size != sizeof def) {
    def = 0;
  }
  const bool lid = lidClosed(lid_);
  std::optional<capture::MicCandidate> systemDefault;
  if (def != 0) systemDefault = micCandidate(hal_, def, lid);
  std::vector<capture::MicCandidate> candidates;
  for (const auto& device : audioInputDevices(hal_)) {
    if (!isOurs(device)) candidates.push_back(micCandidate(hal_, device.id, lid));
  }
  const p::AudioObjectID pick = capture::pickFallbackMic(systemDefault, candidates).value_or(0);
  if (log && systemDefault && systemDefault->isPhone) {
    reports_.crumb("системный вход это телефон рядом, его не берём", "capture",
                   {{"взяли", pick == 0 ? std::string("ничего") : label(pick)}});
  }
  return pick;
}

std::string MicChoice::label(p::AudioObjectID device) const {
  if (isContinuityMic(hal_, device)) return phoneLabel;
  return audioStringProperty(hal_, device, p::selector::name, p::scope::global).value_or("?");
}

std::string MicChoice::inputLabels() const {
  std::string joined;
  for (const auto& device : audioInputDevices(hal_)) {
    if (!joined.empty()) joined += ", ";
    joined += isContinuityMic(hal_, device.id) ? std::string(phoneLabel) : device.name;
  }
  return joined;
}

bool MicChoice::lidIsClosed() const { return lidClosed(lid_); }

bool MicChoice::phoneNearby() const {
  for (const auto& device : audioInputDevices(hal_)) {
    if (isContinuityMic(hal_, device.id)) return true;
  }
  return false;
}

}  // namespace quorbel
