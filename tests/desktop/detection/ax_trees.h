#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility/sim/sim_accessibility.h"

namespace quorbel::test {

using AXNodePtr = std::shared_ptr<platform::SimAXNode>;
using AXAttr = std::pair<std::string, platform::SimAXNode::Scalar>;

// A simulated element with a role, further attributes and children.
inline AXNodePtr axNode(const std::string& role, std::initializer_list<AXAttr> attributes = {},
                        std::vector<AXNodePtr> children = {}) {
  auto n = std::make_shared<platform::SimAXNode>();
  n->attributes["AXRole"] = role;
  for (const auto& [k, v] : attributes) n->attributes[k] = v;
  n->children = std::move(children);
  return n;
}

inline AXNodePtr axTab(const std::string& title, platform::SimAXNode::Scalar value = 0.0) {
  return axNode("AXRadioButton", {{"AXSubrole", std::string("AXTabButton")},
                                  {"AXTitle", title},
                                  {"AXValue", value}});
}

// An application whose only window is `window`, as main and focused window.
inline platform::SimAXApplication axApp(AXNodePtr window) {
  platform::SimAXApplication app;
  app.windows.push_back(std::move(window));
  app.mainWindow = 0;
  app.focusedWindow = 0;
  return app;
}

}  // namespace quorbel::test
