#include "desktop/detection/audio_processes.h"

#include <atomic>
#include <cstring>

#include <unicode/unistr.h>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/services/telemetry.h"
#include "platform/audio/audio_system.h"

namespace quorbel {

namespace p = platform;

namespace {

// The poll on the main thread and the capture engine's queues may both find
// the list empty at once; the test-and-set lets exactly one of them warn.
std::atomic<bool> reportedEmptyProcessList{false};

std::optional<std::int32_t> parseInt32(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string lowered(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::uint32_t> audioUInt32Property(const p::AudioHal& hal, p::AudioObjectID object,
                                                 std::uint32_t selector, std::uint32_t scope) {
  const p::PropertyAddress address{selector, scope, p::kElementMain};
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  if (hal.getPropertyData(object, address, size, &value) != p::status::ok || size != sizeof(value)) {
    return std::nullopt;
  }
  return value;
}

std::vector<AudioProcess> listAudioProcesses(const p::AudioHal& hal) {
  const p::PropertyAddress address{p::selector::processes, p::scope::global, p::kElementMain};
  std::vector<std::uint32_t> ids;
  std::uint32_t size = 0;
  p::OSStatus read = hal.getPropertyDataSize(p::kAudioSystemObject, address, size);
  if (read == p::status::ok && size >= sizeof(std::uint32_t)) {
    ids.resize(size / sizeof(std::uint32_t));
    read = hal.getPropertyData(p::kAudioSystemObject, address, size, ids.data());
    ids.resize(read == p::status::ok ? size / sizeof(std::uint32_t) : 0);
  }
  if (ids.empty()) {
    // A server that answers with no processes has nobody playing or
    // recording: the quiet desktop of every start. Detection is blind only
    // where the list cannot be read from a server that is there. While no
    // server answers (none yet, or one restarting) the list is unknown, and
    // nothing is blind: warned about then, the one warning of the process's
    // life would be spent before a real blindness.
    const bool blind = read != p::status::ok && read != p::status::notRunning;
    if (blind && !reportedEmptyProcessList.exchange(true)) {
      Telemetry::warn("система не отдала список аудио-процессов, автодетект ослеп",
                      "detect.empty_process_list");
    }
    return {};
  }
  std::vector<AudioProcess> out;
  out.reserve(ids.size());
  for (const auto id : ids) {
    AudioProcess proc;
    proc.id = id;
    auto pid = audioUInt32Property(hal, id, p::selector::processPID, p::scope::global);
    proc.pid = pid ? static_cast<std::int32_t>(*pid) : -1;
    proc.bundleID =
        audioStringProperty(hal, id, p::selector::processBundleID, p::scope::global).value_or("");
    out.push_back(std::move(proc));
  }
  return out;
}

std::vector<AudioProcess> listAudioProcesses() {
  return listAudioProcesses(p::AudioSystem::current().hal);
}

std::optional<AudioProcess> findAudioProcess(const p::AudioHal& hal, const std::string& query) {
  const auto processes = listAudioProcesses(hal);
  if (auto pid = parseInt32(query)) {
    for (const auto& proc : processes) {
      if (proc.pid == *pid) return proc;
    }
    return std::nullopt;
  }
  const std::string needle = lowered(query);
  for (const auto& proc : processes) {
    if (!proc.bundleID.empty() && lowered(proc.bundleID).find(needle) != std::string::npos) {
      return proc;
    }
  }
  return std::nullopt;
}

std::optional<AudioProcess> findAudioProcess(const std::string& query) {
  return findAudioProcess(p::AudioSystem::current().hal, query);
}

}  // namespace quorbel
