// Loading a simulated audio world from its JSON description.
#include <fstream>
#include <stdexcept>

#include "platform/audio/sim/sim_audio_world.h"

namespace quorbel::platform {

namespace {

std::uint32_t codeOf(const nlohmann::json& value, const char* what) {
  if (value.is_string()) {
    if (auto code = fourCCFromText(value.get<std::string>())) return *code;
  }
  throw std::runtime_error(std::string("sim world: bad four-character code in ") + what);
}

std::vector<std::uint32_t> channelsOf(const nlohmann::json& device, const char* key) {
  std::vector<std::uint32_t> out;
  if (!device.contains(key)) return out;
  for (const auto& c : device.at(key)) out.push_back(c.get<std::uint32_t>());
  return out;
}

MicAuthorization::Status authorizationOf(const std::string& text) {
  if (text == "authorized") return MicAuthorization::Status::authorized;
  if (text == "denied") return MicAuthorization::Status::denied;
  if (text == "restricted") return MicAuthorization::Status::restricted;
  if (text == "notDetermined") return MicAuthorization::Status::notDetermined;
  throw std::runtime_error("sim world: unknown microphone authorisation " + text);
}

}  // namespace

void SimAudioWorld::load(const nlohmann::json& world, const std::filesystem::path& base) {
  try {
    if (!world.is_object()) throw std::runtime_error("sim world: not an object");
    for (const auto& d : world.value("devices", nlohmann::json::array())) {
      SimDeviceSpec spec;
      spec.uid = d.at("uid").get<std::string>();
      spec.name = d.value("name", spec.uid);
      if (d.contains("transport")) spec.transport = codeOf(d.at("transport"), "transport");
      spec.inputChannels = channelsOf(d, "input");
      spec.outputChannels = channelsOf(d, "output");
      spec.nominalRate = d.value("nominalRate", 48000.0);
      spec.actualRate = d.value("actualRate", 0.0);
      for (const auto& r : d.value("availableRates", nlohmann::json::array())) {
        spec.availableRates.push_back({r.at(0).get<double>(), r.at(1).get<double>()});
      }
      if (d.contains("dataSource")) spec.dataSource = codeOf(d.at("dataSource"), "dataSource");
      spec.alive = d.value("alive", true);
      spec.runningSomewhere = d.value("runningSomewhere", false);
      spec.bufferFrames = d.value("bufferFrames", 512u);
      if (d.contains("signal")) spec.input = Signal::fromJson(d.at("signal"), base);
      addDevice(std::move(spec));
    }
    for (const auto& p : world.value("processes", nlohmann::json::array())) {
      SimProcessSpec spec;
      spec.pid = p.at("pid").get<std::int32_t>();
      if (p.contains("bundleID") && !p.at("bundleID").is_null()) {
        spec.bundleID = p.at("bundleID").get<std::string>();
      }
      spec.runningInput = p.value("runningInput", false);
      spec.inputDevices = p.value("inputDevices", std::vector<std::string>{});
      if (p.contains("signal")) spec.output = Signal::fromJson(p.at("signal"), base);
      spec.runningOutput = p.value("runningOutput", p.contains("signal"));
      addProcess(std::move(spec));
    }
    if (world.contains("defaults")) {
      const auto& defaults = world.at("defaults");
      if (defaults.contains("output")) setDefaultOutput(defaults.at("output").get<std::string>());
      if (defaults.contains("input")) setDefaultInput(defaults.at("input").get<std::string>());
    }
    if (world.contains("lidClosed")) {
      const auto& lid = world.at("lidClosed");
      setLidClosed(lid.is_null() ? std::nullopt : std::optional<bool>(lid.get<bool>()));
    }
    if (world.contains("micAuthorization")) {
      setMicAuthorization(authorizationOf(world.at("micAuthorization").get<std::string>()));
    }
    if (world.contains("outputFormat")) {
      const auto& f = world.at("outputFormat");
      keepAlive_.setFormat({f.value("sampleRate", 48000.0), f.value("channels", 2u)});
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("sim world: ") + e.what());
  }
}

void SimAudioWorld::loadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("sim world: cannot open " + file.string());
  nlohmann::json world;
  try {
    world = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("sim world: " + file.string() + ": " + e.what());
  }
  load(world, file.parent_path());
}

}  // namespace quorbel::platform
