// The view tests run against Qt's offscreen platform, with the user defaults
// in memory and the XDG folders in a temporary place, so that no test touches
// the user's settings, autostart entries or screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QApplication>

#include "desktop/services/standard_defaults.h"
#include "platform/defaults/memory_defaults.h"

namespace {

// The offscreen platform warns about window hints it cannot pass on; that is
// noise, everything else Qt says is kept.
void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QStringLiteral("This plugin does not support"))) return;
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char folder[] = "/tmp/quorbel-views-XXXXXX";
  if (const char* made = mkdtemp(folder)) {
    setenv("XDG_CONFIG_HOME", made, 1);
    setenv("XDG_STATE_HOME", made, 1);
    setenv("XDG_DATA_HOME", made, 1);
    setenv("XDG_RUNTIME_DIR", made, 1);
  }
  // Texts in English unless a test picks another language.
  auto defaults = std::make_shared<quorbel::platform::MemoryDefaults>();
  defaults->setString("language", "en");
  quorbel::useStandardDefaults(defaults);
  QApplication app(argc, argv);
  qInstallMessageHandler(quietOffscreen);
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return result;
}
