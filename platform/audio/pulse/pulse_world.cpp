#include "platform/audio/pulse/pulse_world.h"

#include <string_view>

#include <algorithm>

#include "platform/process/process_claim.h"

namespace quorbel::platform::pa {

namespace {

std::optional<std::int32_t> pidProp(const Props& props) {
  const auto pid = audio_graph::intProp(props, "application.process.id");
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

}  // namespace

const DeviceEntry* World::sinkByName(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& [index, sink] : sinks) {
    if (sink.name == name) return &sink;
  }
  return nullptr;
}

const DeviceEntry* World::sourceByName(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& [index, source] : sources) {
    if (source.name == name && source.monitorOf == kNone) return &source;
  }
  return nullptr;
}

bool World::isRealSource(std::uint32_t sourceIndex) const {
  auto it = sources.find(sourceIndex);
  return it != sources.end() && it->second.monitorOf == kNone;
}

std::string World::clientKey(std::uint32_t client) const {
  return "client:" + std::to_string(generation) + ":" + std::to_string(client);
}

std::string World::processKey(const StreamEntry& stream, bool playback) const {
  if (stream.client != kNone && clients.contains(stream.client)) return clientKey(stream.client);
  return (playback ? "sink-input:" : "source-output:") + std::to_string(generation) + ":" +
         std::to_string(stream.index);
}

std::vector<ProcessFacts> World::processes(const ClaimCheck& proven) const {
  std::map<std::string, ProcessFacts> byKey;
  auto add = [&](const StreamEntry& s, bool playback) {
    const std::string key = processKey(s, playback);
    auto [it, fresh] = byKey.try_emplace(key);
    ProcessFacts& p = it->second;
    static const Props none;
    const auto client = clients.find(s.client);
    const Props& clientProps = client != clients.end() ? client->second.props : none;
    if (fresh) {
      p.key = key;
      // Connections first, in the order they came; then modules' streams.
      p.order = client != clients.end() ? client->first : 0x80000000u + s.index;
      auto pick = [&](const char* prop) -> std::optional<std::string> {
        if (auto v = audio_graph::textProp(clientProps, prop)) return v;
        return audio_graph::textProp(s.props, prop);
      };
      p.bundleID = pick("application.id");
      if (!p.bundleID) {
        // A program updated while it runs reports its name marked as
        // replaced; a choice made under its name still applies.
        if (auto binary = pick("application.process.binary")) {
          p.bundleID = std::string(plainExecutableName(*binary));
        }
      }
      // Self-reported, maybe from a sandbox's namespace: only a proven one
      // names a process here.
      if (proven && client != clients.end()) {
        if (auto c = claim(client->second)) {
          if (auto host = proven(*c)) p.pid = *host;
        }
      }
    }
    if (playback) {
      p.sinkInputs.push_back(s.index);
      p.runningOutput = p.runningOutput || !s.corked;
    } else if (isRealSource(s.device)) {
      // Recording what a sink plays (its monitor) is not holding the
      // microphone.
      p.runningInput = p.runningInput || !s.corked;
      if (std::find(p.inputDevices.begin(), p.inputDevices.end(), s.device) ==
          p.inputDevices.end()) {
        p.inputDevices.push_back(s.device);
      }
    }
  };
  for (const auto& [index, s] : sinkInputs) add(s, true);
  for (const auto& [index, s] : sourceOutputs) add(s, false);
  std::vector<ProcessFacts> out;
  for (auto& [key, p] : byKey) {
    std::sort(p.inputDevices.begin(), p.inputDevices.end());
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const ProcessFacts& a, const ProcessFacts& b) { return a.order < b.order; });
  return out;
}

std::optional<ProcessClaim> World::claim(const ClientEntry& client) const {
  auto pid = pidProp(client.props);
  auto binary = audio_graph::textProp(client.props, "application.process.binary");
  auto fromStreams = [&](const std::map<std::uint32_t, StreamEntry>& streams) {
    for (const auto& [index, s] : streams) {
      if (pid && binary) return;
      if (s.client != client.index) continue;
      if (!pid) pid = pidProp(s.props);
      if (!binary) binary = audio_graph::textProp(s.props, "application.process.binary");
    }
  };
  fromStreams(sourceOutputs);
  fromStreams(sinkInputs);
  if (!pid || !binary) return std::nullopt;
  return ProcessClaim{(generation << 32) | client.index, *pid, *binary};
}

std::set<std::string> World::tapKeys(const std::set<std::string>& listed,
                                     const ClaimCheck& holds) const {
  std::set<std::string> out = listed;
  if (!holds) return out;
  // A program is the process the check proves a claim names on this
  // machine: a sandboxed one reports another number for itself. Only the
  // connections that report what a listed one reports are checked at all.
  // A connection opened after an update marks its executable " (deleted)".
  auto reported = [](const ProcessClaim& c) {
    std::string_view binary = c.binary;
    if (binary.ends_with(" (deleted)")) binary.remove_suffix(std::string_view(" (deleted)").size());
    return std::pair<std::int32_t, std::string>(c.pid, std::string(binary));
  };
  std::set<std::pair<std::int32_t, std::string>> claims;
  std::set<std::int32_t> programs;
  for (const auto& [index, client] : clients) {
    if (!listed.contains(clientKey(index))) continue;
    auto c = claim(client);
    if (!c) continue;
    if (auto host = holds(*c)) {
      claims.insert(reported(*c));
      programs.insert(*host);
    }
  }
  if (programs.empty()) return out;
  for (const auto& [index, client] : clients) {
    const std::string key = clientKey(index);
    if (out.contains(key)) continue;
    auto c = claim(client);
    if (!c || !claims.contains(reported(*c))) continue;
    if (auto host = holds(*c); host && programs.contains(*host)) out.insert(key);
  }
  return out;
}

std::vector<const StreamEntry*> World::tappedInputs(const std::set<std::string>& keys,
                                                    bool exclusive) const {
  std::vector<const StreamEntry*> out;
  for (const auto& [index, s] : sinkInputs) {
    if (ownClient != kNone && s.client == ownClient) continue;
    if (keys.contains(processKey(s, true)) != exclusive) out.push_back(&s);
  }
  return out;
}

}  // namespace quorbel::platform::pa
