#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/runloop/clock.h"
#include "platform/workspace/running_applications.h"
#include "platform/workspace/sim_world_facts.h"
#include "platform/process/process_info.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

using nlohmann::json;

std::filesystem::path sourceDir() { return std::getenv("QUORBEL_SOURCE_DIR"); }

json smallApp() {
  return json::parse(R"({
    "windows": [
      {"AXRole": "AXWindow", "AXTitle": "first", "AXChildren": [
        {"AXRole": "AXButton", "AXValue": 1, "AXSelected": true},
        {"AXRole": "AXGroup", "fail": {"AXRole": "cannotComplete"}, "hang": ["AXChildren"]}
      ]},
      {"AXRole": "AXWindow", "AXTitle": "second"}
    ],
    "focusedWindow": 1
  })");
}

TEST(SimAccessibility, MalformedFixturesNameFileAndElement) {
  struct Case {
    const char* fixture;
    const char* where;
  };
  const Case cases[] = {
      {R"({"windows": [{"AXChildren": {}}]})", "windows[0]"},
      {R"({"windows": [{"AXChildren": [{"AXRole": "AXGroup"}, {"AXTitle": ["x"]}]}]})",
       "windows[0].AXChildren[1].AXTitle"},
      {R"({"windows": [{"role": "AXWindow"}]})", "windows[0]"},
      {R"({"windows": [{"fail": {"AXTitle": "sometimes"}}]})", "windows[0].fail.AXTitle"},
      {R"({"windows": [{}], "mainWindow": 3})", "mainWindow"},
      {R"({"windows": [{"AXChildren": [[]]}]})", "windows[0].AXChildren[0]"},
  };
  for (const auto& c : cases) {
    try {
      loadAXApplication(json::parse(c.fixture), "trees/bad.json");
      ADD_FAILURE() << "accepted " << c.fixture;
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("trees/bad.json"), std::string::npos) << what;
      EXPECT_NE(what.find(c.where), std::string::npos) << what;
    }
  }
  test::TempDir dir;
  test::writeFile(dir / "broken.json", "{\"windows\": [");
  EXPECT_THROW(loadAXApplicationFile(dir / "broken.json"), std::runtime_error);
  EXPECT_THROW(loadAXApplicationFile(dir / "missing.json"), std::runtime_error);
}

TEST(SimAccessibility, ReadsWindowsAttributesAndFaults) {
  ManualClock clock;
  SimAccessibility ax(&clock);
  ax.setApplication(42, loadAXApplication(smallApp(), "small"));
  AXElement app = ax.application(42);
  EXPECT_EQ(app.pid(), 42);

  // Without trust nothing answers.
  EXPECT_EQ(ax.copyAttributeValue(app, "AXWindows").error, AXError::apiDisabled);
  EXPECT_FALSE(ax.isProcessTrusted());
  ax.setTrusted(true);
  EXPECT_TRUE(ax.isProcessTrusted());

  EXPECT_EQ(ax.copyAttributeValue(app, "AXMainWindow").error, AXError::noValue);
  auto focused = ax.copyAttributeValue(app, "AXFocusedWindow");
  ASSERT_NE(focused.as<AXElement>(), nullptr);
  EXPECT_EQ(*ax.copyAttributeValue(*focused.as<AXElement>(), "AXTitle").as<std::string>(), "second");

  auto windows = ax.copyAttributeValue(app, "AXWindows");
  ASSERT_NE(windows.as<std::vector<AXElement>>(), nullptr);
  ASSERT_EQ(windows.as<std::vector<AXElement>>()->size(), 2u);
  AXElement first = windows.as<std::vector<AXElement>>()->at(0);
  auto children = *ax.copyAttributeValue(first, "AXChildren").as<std::vector<AXElement>>();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(*ax.copyAttributeValue(children[0], "AXValue").as<double>(), 1.0);
  EXPECT_TRUE(*ax.copyAttributeValue(children[0], "AXSelected").as<bool>());
  EXPECT_EQ(ax.copyAttributeValue(children[0], "AXTitle").error, AXError::attributeUnsupported);
  EXPECT_EQ(ax.copyAttributeValue(children[1], "AXRole").error, AXError::cannotComplete);
  // A leaf has an empty list of children, not a failure.
  EXPECT_TRUE(ax.copyAttributeValue(children[0], "AXChildren").as<std::vector<AXElement>>()->empty());

  // A process with no accessible application fails on first use only.
  AXElement gone = ax.application(7);
  EXPECT_EQ(ax.copyAttributeValue(gone, "AXWindows").error, AXError::cannotComplete);

  // A hang costs the element's messaging timeout, then fails; a normal call
  // costs the modelled call cost.
  ax.setMessagingTimeout(ax.systemWide(), 0.25);
  ax.setCallCost(0.001);
  double before = clock.uptime();
  EXPECT_EQ(ax.copyAttributeValue(children[1], "AXChildren").error, AXError::cannotComplete);
  EXPECT_NEAR(clock.uptime() - before, 0.25, 1e-9);
  ax.setMessagingTimeout(app, 0.1);
  before = clock.uptime();
  ax.copyAttributeValue(children[1], "AXChildren");
  EXPECT_NEAR(clock.uptime() - before, 0.1, 1e-9);
  before = clock.uptime();
  ax.copyAttributeValue(children[0], "AXRole");
  EXPECT_NEAR(clock.uptime() - before, 0.001, 1e-9);
  ax.hangApplication(42);
  EXPECT_EQ(ax.copyAttributeValue(app, "AXWindows").error, AXError::cannotComplete);
  ax.hangApplication(0);

  EXPECT_EQ(ax.callCount("AXChildren"), 4);
  ax.resetCounts();
  EXPECT_EQ(ax.callCount(), 0);

  EXPECT_EQ(ax.setAttributeValue(children[0], "AXTitle", std::string("renamed")), AXError::success);
  EXPECT_EQ(*ax.copyAttributeValue(children[0], "AXTitle").as<std::string>(), "renamed");
  EXPECT_EQ(ax.performAction(children[0], "AXPress"), AXError::success);
  EXPECT_EQ(ax.performedActions(), std::vector<std::string>{"42:AXPress"});
}

TEST(SimAccessibility, WorldFactsReplaceTheRealOnes) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "accessibility");
  std::filesystem::copy_file(sourceDir() / "data/accessibility/chromium_20_tabs_meet.json",
                             dir / "accessibility/tabs.json");
  json world = json::parse(R"({
    "applications": [{"pid": 4242, "bundleID": "com.google.Chrome", "name": "Chrome", "version": "120.0"},
                     {"pid": 4243, "bundleID": "com.google.Chrome.helper", "regular": false}],
    "processFacts": [{"pid": 4243, "executable": "/opt/chrome/chrome_helper", "parent": 4242}],
    "accessibility": {"trusted": true, "applications": [{"pid": 4242, "fixture": "accessibility/tabs.json"}]}
  })");
  auto ax = installSimWorldFacts(world, dir.path());
  EXPECT_EQ(&Accessibility::current(), ax.get());
  EXPECT_TRUE(Accessibility::current().isProcessTrusted());
  auto main = Accessibility::current().copyAttributeValue(Accessibility::current().application(4242),
                                                          "AXMainWindow");
  EXPECT_TRUE(main.ok());
  auto helper = RunningApplications::current().application(4243);
  ASSERT_TRUE(helper);
  EXPECT_FALSE(helper->regular);
  EXPECT_EQ(RunningApplications::current().application(4242)->version, "120.0");
  EXPECT_EQ(ProcessInfo::current().parentPid(4243), 4242);
  EXPECT_EQ(ProcessInfo::current().executablePath(4243).path, "/opt/chrome/chrome_helper");
  EXPECT_EQ(ProcessInfo::current().executablePath(9999).error, ESRCH);

  json bad = world;
  bad["accessibility"]["applications"][0]["fixture"] = "accessibility/none.json";
  EXPECT_THROW(installSimWorldFacts(bad, dir.path()), std::runtime_error);
  EXPECT_EQ(&Accessibility::current(), ax.get()) << "a failed load installs nothing";
}

}  // namespace
}  // namespace quorbel::platform
