#include "platform/audio/pipewire/pipewire_graph.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/process/process_claim.h"

namespace quorbel::platform::pw {

namespace {

// "[ FL FR ]" or "FL,FR": the number of positions named.
std::uint32_t countPositions(const std::string& text) {
  std::uint32_t count = 0;
  bool inWord = false;
  for (char c : text) {
    const bool wordChar = c != ' ' && c != ',' && c != '[' && c != ']' && c != '\t';
    if (wordChar && !inWord) ++count;
    inWord = wordChar;
  }
  return count;
}

}  // namespace

PortEntry portFrom(std::uint32_t id, const Props& props) {
  PortEntry port;
  port.id = id;
  port.node = static_cast<std::uint32_t>(intProp(props, "node.id").value_or(0));
  port.output = textProp(props, "port.direction") == "out";
  port.monitor = boolProp(props, "port.monitor");
  port.channel = textProp(props, "audio.channel").value_or("");
  port.name = textProp(props, "port.name").value_or("");
  port.index = static_cast<std::uint32_t>(intProp(props, "port.id").value_or(0));
  return port;
}

LinkEntry linkFrom(std::uint32_t id, const Props& props) {
  LinkEntry link;
  link.id = id;
  auto idOf = [&](const char* key) { return static_cast<std::uint32_t>(intProp(props, key).value_or(0)); };
  link.outNode = idOf("link.output.node");
  link.outPort = idOf("link.output.port");
  link.inNode = idOf("link.input.node");
  link.inPort = idOf("link.input.port");
  return link;
}

std::string defaultNodeName(const char* value) {
  if (value == nullptr) return {};
  const auto json = nlohmann::json::parse(value, nullptr, false);
  if (json.is_object() && json.contains("name") && json["name"].is_string()) {
    return json["name"].get<std::string>();
  }
  return {};
}

DeviceKind Graph::deviceKind(const NodeEntry& node) const {
  const std::string cls = textProp(node.props, "media.class").value_or("");
  if (cls == "Audio/Sink") return DeviceKind::sink;
  if (cls == "Audio/Source" || cls == "Audio/Source/Virtual") return DeviceKind::source;
  return DeviceKind::none;
}

StreamKind Graph::streamKind(const NodeEntry& node) const {
  const std::string cls = textProp(node.props, "media.class").value_or("");
  if (cls == "Stream/Output/Audio") return StreamKind::playback;
  if (cls == "Stream/Input/Audio") return StreamKind::capture;
  return StreamKind::none;
}

const NodeEntry* Graph::node(std::uint32_t id) const {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

const NodeEntry* Graph::nodeBySerial(std::uint64_t serial) const {
  for (const auto& [id, n] : nodes) {
    if (n.serial == serial) return &n;
  }
  return nullptr;
}

const NodeEntry* Graph::deviceByName(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& [id, n] : nodes) {
    if (deviceKind(n) != DeviceKind::none && textProp(n.props, "node.name") == name) return &n;
  }
  return nullptr;
}

std::vector<const NodeEntry*> Graph::devices() const {
  std::vector<const NodeEntry*> out;
  for (const auto& [id, n] : nodes) {
    if (deviceKind(n) != DeviceKind::none) out.push_back(&n);
  }
  std::sort(out.begin(), out.end(),
            [](const NodeEntry* a, const NodeEntry* b) { return a->serial < b->serial; });
  return out;
}

std::uint32_t Graph::channels(const NodeEntry& n) const {
  if (auto count = intProp(n.props, "audio.channels"); count && *count > 0 && *count <= 64) {
    return static_cast<std::uint32_t>(*count);
  }
  if (auto positions = textProp(n.props, "audio.position")) {
    if (const std::uint32_t count = countPositions(*positions); count > 0) return count;
  }
  const auto own = deviceKind(n) == DeviceKind::sink ? inputPorts(n.id) : outputPorts(n.id);
  if (!own.empty()) return static_cast<std::uint32_t>(own.size());
  return 2;
}

double Graph::rate(const NodeEntry& n) const {
  if (auto rate = intProp(n.props, "audio.rate"); rate && *rate >= 1000 && *rate <= 1'000'000) {
    return static_cast<double>(*rate);
  }
  return clockRate;
}

std::vector<const PortEntry*> Graph::outputPorts(std::uint32_t nodeID) const {
  std::vector<const PortEntry*> out;
  for (const auto& [id, port] : ports) {
    if (port.node == nodeID && port.output && !port.monitor) out.push_back(&port);
  }
  std::sort(out.begin(), out.end(),
            [](const PortEntry* a, const PortEntry* b) { return a->index < b->index; });
  return out;
}

std::vector<const PortEntry*> Graph::inputPorts(std::uint32_t nodeID) const {
  std::vector<const PortEntry*> out;
  for (const auto& [id, port] : ports) {
    if (port.node == nodeID && !port.output) out.push_back(&port);
  }
  std::sort(out.begin(), out.end(),
            [](const PortEntry* a, const PortEntry* b) { return a->index < b->index; });
  return out;
}

bool Graph::fedFromSource(std::uint32_t nodeID) const {
  for (const auto& [id, link] : links) {
    if (link.inNode != nodeID) continue;
    const NodeEntry* from = node(link.outNode);
    if (from == nullptr || deviceKind(*from) != DeviceKind::source) continue;
    // A link from a monitor port carries what something plays, not what a
    // microphone hears.
    auto port = ports.find(link.outPort);
    if (port != ports.end() && port->second.monitor) continue;
    return true;
  }
  return false;
}

std::string Graph::processKey(const NodeEntry& stream) const {
  if (streamKind(stream) == StreamKind::none) return {};
  const ClientEntry* client = nullptr;
  if (auto clientID = intProp(stream.props, "client.id"); clientID && *clientID >= 0) {
    auto it = clients.find(static_cast<std::uint32_t>(*clientID));
    if (it != clients.end()) client = &it->second;
  }
  if (client == nullptr) return "node:" + std::to_string(stream.serial);
  // A PulseAudio client reaches the daemon through pipewire-pulse, whose pid
  // the daemon sees; each of its connections is a process of its own.
  if (textProp(client->props, "client.api") == "pipewire-pulse") {
    return "pulse:" + std::to_string(client->serial);
  }
  const auto pid = intProp(client->props, "pipewire.sec.pid");
  if (pidsTrusted && pid && *pid > 0 && *pid <= INT32_MAX) return "pid:" + std::to_string(*pid);
  return "client:" + std::to_string(client->serial);
}

std::vector<ProcessFacts> Graph::processes(const ClaimCheck& proven) const {
  std::map<std::string, ProcessFacts> byKey;
  std::map<std::string, std::set<std::uint64_t>> sourcesByKey;
  for (const auto& entry : nodes) {
    const NodeEntry& n = entry.second;
    const StreamKind kind = streamKind(n);
    if (kind == StreamKind::none) continue;
    const std::string key = processKey(n);
    auto [it, fresh] = byKey.try_emplace(key);
    ProcessFacts& p = it->second;
    const ClientEntry* client = nullptr;
    if (auto clientID = intProp(n.props, "client.id"); clientID && *clientID >= 0) {
      auto c = clients.find(static_cast<std::uint32_t>(*clientID));
      if (c != clients.end()) client = &c->second;
    }
    static const Props none;
    const Props& clientProps = client != nullptr ? client->props : none;
    if (fresh) {
      p.key = key;
      p.firstSerial = n.serial;
    }
    if (n.serial <= p.firstSerial) {
      p.firstSerial = n.serial;
      // Names come from the oldest stream first, then its client.
      auto pick = [&](const std::string& prop) -> std::optional<std::string> {
        if (auto v = textProp(n.props, prop)) return v;
        return textProp(clientProps, prop);
      };
      std::optional<std::string> bundle = pick("application.id");
      if (!bundle) bundle = textProp(clientProps, "pipewire.access.portal.app_id");
      if (!bundle) {
        // A program updated while it runs reports its name marked as
        // replaced; a choice made under its name still applies.
        if (auto binary = pick("application.process.binary")) {
          bundle = std::string(plainExecutableName(*binary));
        }
      }
      if (bundle) p.bundleID = bundle;
    }
    if (p.pid < 0) {
      if (key.rfind("pid:", 0) == 0) {
        p.pid = static_cast<std::int32_t>(std::stoll(key.substr(4)));
      } else if (pidsTrusted && proven && client != nullptr && key.rfind("pulse:", 0) == 0) {
        // Self-reported by a PulseAudio client, maybe from a sandbox's
        // namespace: only a proven one names a process here.
        if (auto claim = pulseClaim(*client)) {
          if (auto host = proven(*claim)) p.pid = *host;
        }
      }
    }
    if (kind == StreamKind::playback) {
      p.playbackNodes.push_back(n.id);
      p.runningOutput = p.runningOutput || n.running;
    } else {
      const bool fed = fedFromSource(n.id);
      p.runningInput = p.runningInput || (n.running && fed);
      for (const auto& [linkID, link] : links) {
        if (link.inNode != n.id) continue;
        const NodeEntry* from = node(link.outNode);
        if (from != nullptr && deviceKind(*from) == DeviceKind::source) {
          sourcesByKey[key].insert(from->serial);
        }
      }
    }
  }
  std::vector<ProcessFacts> out;
  for (auto& [key, p] : byKey) {
    for (std::uint64_t serial : sourcesByKey[key]) {
      if (const NodeEntry* source = nodeBySerial(serial)) p.inputDevices.push_back(source->id);
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const ProcessFacts& a, const ProcessFacts& b) {
    return a.firstSerial < b.firstSerial;
  });
  return out;
}

std::optional<ProcessClaim> Graph::pulseClaim(const ClientEntry& client) const {
  if (textProp(client.props, "client.api") != "pipewire-pulse") return std::nullopt;
  auto pid = intProp(client.props, "application.process.id");
  auto binary = textProp(client.props, "application.process.binary");
  for (const auto& [id, n] : nodes) {
    if (pid && binary) break;
    if (intProp(n.props, "client.id") != static_cast<std::int64_t>(client.id)) continue;
    if (!pid) pid = intProp(n.props, "application.process.id");
    if (!binary) binary = textProp(n.props, "application.process.binary");
  }
  if (!pid || *pid <= 0 || *pid > INT32_MAX || !binary) return std::nullopt;
  return ProcessClaim{client.serial, static_cast<std::int32_t>(*pid), *binary};
}

std::set<std::string> Graph::tapKeys(const std::set<std::string>& listed,
                                     const ClaimCheck& proven) const {
  std::set<std::string> out = listed;
  if (!pidsTrusted || !proven) return out;
  auto keyOf = [](const ClientEntry& client) { return "pulse:" + std::to_string(client.serial); };
  std::set<std::int32_t> programs;
  for (const auto& [id, client] : clients) {
    if (!listed.contains(keyOf(client))) continue;
    if (auto claim = pulseClaim(client)) {
      if (auto host = proven(*claim)) programs.insert(*host);
    }
  }
  if (programs.empty()) return out;
  for (const auto& [id, client] : clients) {
    const std::string key = keyOf(client);
    if (out.contains(key)) continue;
    auto claim = pulseClaim(client);
    if (!claim) continue;
    if (auto host = proven(*claim); host && programs.contains(*host)) out.insert(key);
  }
  return out;
}

}  // namespace quorbel::platform::pw
