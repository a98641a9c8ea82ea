#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <xcb/xcb.h>

#include "platform/hotkeys/hot_keys.h"
#include "platform/hotkeys/sim_hot_keys.h"

namespace quorbel::platform {
namespace {

constexpr std::uint32_t ctrlAlt = hotKeyControl | hotKeyOption;

struct Failure {
  std::uint32_t id;
  std::uint32_t keyCode;
  int status;
};

TEST(HotKeyManager, FailedKeysAreReportedKeepTheirActionAndNeverFire) {
  SimHotKeys keys;
  keys.taken.insert({keyCodeP, ctrlAlt});
  std::vector<Failure> failures;
  std::map<std::uint32_t, int> fired;
  HotKeyManager manager(keys, [&](std::uint32_t id, std::uint32_t code, int status) {
    failures.push_back({id, code, status});
  });
  for (auto [id, code] : {std::pair{1u, keyCodeR}, {2u, keyCodeP}, {3u, keyCodeM}, {5u, keyCodeI}}) {
    manager.registerHotKey(id, code, ctrlAlt, [&fired, id = id] { ++fired[id]; });
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].id, 2u);
  EXPECT_EQ(failures[0].keyCode, keyCodeP);
  EXPECT_EQ(failures[0].status, hotKeyTaken);
  EXPECT_EQ(manager.refs(), (std::vector<std::optional<std::uint32_t>>{1u, std::nullopt, 3u, 5u}));
  EXPECT_TRUE(manager.hasAction(2));
  keys.press(2);  // never arrives
  keys.press(4);  // no such id
  keys.press(1);
  keys.press(5);
  EXPECT_EQ(fired, (std::map<std::uint32_t, int>{{1, 1}, {5, 1}}));
}

TEST(X11HotKeys, WithoutADisplayEveryKeyFails) {
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  auto keys = makeX11HotKeys();
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  for (std::uint32_t code : {keyCodeR, keyCodeP, keyCodeM, keyCodeI}) {
    EXPECT_EQ(keys->grab(1, code, ctrlAlt), hotKeyNoDisplay);
  }
}

// ---- against a real X server (the test runs under xvfb-run) ----

void ensureApplication() {
  static int argc = 1;
  static char name[] = "hotkeys-test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

// Lets the X server's events arrive for a while, or until `done` holds.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
  }
  return done();
}

void xdotool(const std::string& args) {
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

class X11HotKeysOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "runs under xvfb-run";
    ensureApplication();
    keys = makeX11HotKeys();
    manager = std::make_unique<HotKeyManager>(
        *keys, [this](std::uint32_t id, std::uint32_t, int status) { failed[id] = status; });
  }
  void registerAll() {
    for (auto [id, code] : {std::pair{1u, keyCodeR}, {2u, keyCodeP}, {3u, keyCodeM}, {5u, keyCodeI}}) {
      manager->registerHotKey(id, code, ctrlAlt, [this, id = id] { ++fired[id]; });
    }
  }
  int count(std::uint32_t id) { return fired.contains(id) ? fired[id] : 0; }
  bool waitFor(std::uint32_t id, int n) {
    return pumpUntil([&] { return count(id) >= n; }, std::chrono::seconds(3));
  }
  void settle() { pumpUntil([] { return false; }, std::chrono::milliseconds(200)); }

  std::unique_ptr<HotKeyService> keys;
  std::unique_ptr<HotKeyManager> manager;
  std::map<std::uint32_t, int> fired;
  std::map<std::uint32_t, int> failed;
};

TEST_F(X11HotKeysOnServer, PressesReachTheirActionsWithAndWithoutNumLock) {
  registerAll();
  EXPECT_TRUE(failed.empty());
  xdotool("key ctrl+alt+r");
  ASSERT_TRUE(waitFor(1, 1));
  xdotool("key ctrl+alt+r");
  ASSERT_TRUE(waitFor(1, 2));
  xdotool("key ctrl+r alt+r r");  // not the combination
  xdotool("key Num_Lock");
  xdotool("key ctrl+alt+i");
  EXPECT_TRUE(waitFor(5, 1));
  xdotool("key Num_Lock");
  settle();
  EXPECT_EQ(fired, (std::map<std::uint32_t, int>{{1, 2}, {5, 1}}));
}

TEST_F(X11HotKeysOnServer, HeldKeyActsOnce) {
  registerAll();
  // Three presses of M without a release, as a held key repeats.
  xdotool("keydown ctrl+alt+m");
  xdotool("keydown m");
  xdotool("keydown m");
  xdotool("keyup ctrl+alt+m");
  ASSERT_TRUE(waitFor(3, 1));
  settle();
  EXPECT_EQ(count(3), 1);
  xdotool("key ctrl+alt+m");
  EXPECT_TRUE(waitFor(3, 2));
}

TEST_F(X11HotKeysOnServer, AKeyAnotherProgramHoldsFailsAndTheRestWork) {
  // Another program grabs Ctrl+Alt at P's position first.
  int screen = 0;
  xcb_connection_t* other = xcb_connect(nullptr, &screen);
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  // P sits at keycode 33 in the server's default keymap (AD10).
  free(xcb_request_check(other, xcb_grab_key_checked(other, 1, root,
                                                     XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, 33,
                                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
  registerAll();
  EXPECT_EQ(failed, (std::map<std::uint32_t, int>{{2, hotKeyTaken}}));
  EXPECT_EQ(manager->refs()[1], std::nullopt);
  xdotool("key ctrl+alt+r");
  EXPECT_TRUE(waitFor(1, 1));
  xdotool("key ctrl+alt+m");
  EXPECT_TRUE(waitFor(3, 1));
  EXPECT_EQ(count(2), 0);
  xcb_disconnect(other);
}

}  // namespace
}  // namespace quorbel::platform
