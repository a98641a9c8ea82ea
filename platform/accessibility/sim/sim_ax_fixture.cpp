#include <fstream>
#include <stdexcept>

#include "platform/accessibility/sim/sim_accessibility.h"

// Fixture format: {"windows": [node...], "mainWindow": index, "focusedWindow":
// index, "fail": {...}, "hang": [...]}. A node holds its attributes under
// their own names ("AXRole": "AXTabGroup", "AXSelected": true, "AXValue": 1),
// its children under "AXChildren", and optionally "fail" ({"AXTitle":
// "cannotComplete"}) and "hang" (["AXChildren"]).
namespace quorbel::platform {

namespace {

using nlohmann::json;

[[noreturn]] void malformed(const std::string& source, const std::string& where,
                            const std::string& problem) {
  throw std::runtime_error(source + ": " + where + ": " + problem);
}

AXError errorNamed(const std::string& name, const std::string& source, const std::string& where) {
  for (AXError e : {AXError::failure, AXError::illegalArgument, AXError::invalidUIElement,
                    AXError::cannotComplete, AXError::attributeUnsupported,
                    AXError::actionUnsupported, AXError::noValue, AXError::apiDisabled}) {
    if (axErrorName(e) == name) return e;
  }
  malformed(source, where, "unknown failure code \"" + name + "\"");
}

void readFaults(const json& holder, std::map<std::string, AXError, std::less<>>& failures,
                std::set<std::string, std::less<>>& hangs, const std::string& source,
                const std::string& where) {
  if (auto it = holder.find("fail"); it != holder.end()) {
    if (!it->is_object()) malformed(source, where, "\"fail\" is not an object");
    for (const auto& [attribute, code] : it->items()) {
      if (!code.is_string()) malformed(source, where + ".fail." + attribute, "not a failure code");
      failures[attribute] = errorNamed(code.get<std::string>(), source, where + ".fail." + attribute);
    }
  }
  if (auto it = holder.find("hang"); it != holder.end()) {
    if (!it->is_array()) malformed(source, where, "\"hang\" is not a list");
    for (const auto& attribute : *it) {
      if (!attribute.is_string()) malformed(source, where + ".hang", "not an attribute name");
      hangs.insert(attribute.get<std::string>());
    }
  }
}

std::shared_ptr<SimAXNode> readNode(const json& node, const std::string& source,
                                    const std::string& where) {
  if (!node.is_object()) malformed(source, where, "an element must be an object");
  auto out = std::make_shared<SimAXNode>();
  for (const auto& [key, value] : node.items()) {
    if (key == "fail" || key == "hang") continue;
    if (key == "AXChildren") {
      if (!value.is_array()) malformed(source, where, "\"AXChildren\" is not a list");
      for (std::size_t i = 0; i < value.size(); ++i) {
        out->children.push_back(
            readNode(value[i], source, where + ".AXChildren[" + std::to_string(i) + "]"));
      }
    } else if (key.rfind("AX", 0) == 0) {
      if (value.is_string()) {
        out->attributes[key] = value.get<std::string>();
      } else if (value.is_boolean()) {
        out->attributes[key] = value.get<bool>();
      } else if (value.is_number()) {
        out->attributes[key] = value.get<double>();
      } else {
        malformed(source, where + "." + key, "a value must be a text, a Boolean or a number");
      }
    } else {
      malformed(source, where, "unknown key \"" + key + "\"");
    }
  }
  readFaults(node, out->failures, out->hangs, source, where);
  return out;
}

std::optional<std::size_t> windowIndex(const json& fixture, const char* key, std::size_t count,
                                       const std::string& source) {
  auto it = fixture.find(key);
  if (it == fixture.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned() || it->get<std::size_t>() >= count) {
    malformed(source, key, "not the index of a window");
  }
  return it->get<std::size_t>();
}

}  // namespace

SimAXApplication loadAXApplication(const json& fixture, const std::string& source) {
  if (!fixture.is_object()) malformed(source, "application", "a fixture must be an object");
  SimAXApplication app;
  if (auto it = fixture.find("windows"); it != fixture.end()) {
    if (!it->is_array()) malformed(source, "windows", "not a list");
    for (std::size_t i = 0; i < it->size(); ++i) {
      app.windows.push_back(readNode((*it)[i], source, "windows[" + std::to_string(i) + "]"));
    }
  }
  app.mainWindow = windowIndex(fixture, "mainWindow", app.windows.size(), source);
  app.focusedWindow = windowIndex(fixture, "focusedWindow", app.windows.size(), source);
  readFaults(fixture, app.failures, app.hangs, source, "application");
  return app;
}

SimAXApplication loadAXApplicationFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error(file.string() + ": cannot be read");
  json fixture = json::parse(in, nullptr, false);
  if (fixture.is_discarded()) throw std::runtime_error(file.string() + ": not JSON");
  return loadAXApplication(fixture, file.string());
}

}  // namespace quorbel::platform
