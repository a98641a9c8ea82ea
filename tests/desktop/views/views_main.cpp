// The view tests run against Qt's offscreen platform, with the user defaults
// in memory and the XDG folders in a temporary place, so that no test touches
// the user's settings, autostart entries or screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QApplication>

#include "desktop/services/standard_defaults.h"
#include "platform/defaults/memory_defaults.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char folder[] = "/tmp/quorbel-views-XXXXXX";
  if (const char* made = mkdtemp(folder)) {
    setenv("XDG_CONFIG_HOME", made, 1);
    setenv("XDG_STATE_HOME", made, 1);
    setenv("XDG_DATA_HOME", made, 1);
    setenv("XDG_RUNTIME_DIR", made, 1);
  }
  quorbel::useStandardDefaults(std::make_shared<quorbel::platform::MemoryDefaults>());
  QApplication app(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return result;
}
