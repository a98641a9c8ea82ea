// The tray item on real panels from Debian, on a private X server and
// session bus: xfce4-panel (a StatusNotifierItem host), dark and light, read
// back from the screen; and trayer, an embedded (XEmbed) tray. And the
// guide's question, which must take the keyboard on that X server.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QWidget>

#include "desktop/shell/wave_frames.h"
#include "desktop/views/ax_guide.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/runloop/manual_loop.h"
#include "platform/statusitem/dbus_status_item.h"
#include "platform/statusitem/qt_status_item.h"
#include "platform/workspace/settings_pages.h"
#include "panel_desktop.h"
#include "qt_app.h"

namespace quorbel {
namespace {

using test::commonest;
using test::contrast;
using test::Daemon;
using test::grab;
using test::luminance;
using test::panelSize;
using test::pump;
using test::savePicture;
using test::writePanelConfig;

// What a strip of the screen shows of the item: the background (the
// strip's commonest colour), the box around everything else, and how much of
// that box stands out from the background.
struct Seen {
  QRgb background = 0;
  QRect box;
  double readableShare = 0;  // of the box's pixels, those at 3:1 or more
  double strongest = 1;      // the box's highest contrast
};

Seen look(const QImage& strip) {
  Seen seen;
  seen.background = commonest(strip);
  for (int y = 0; y < strip.height(); ++y) {
    for (int x = 0; x < strip.width(); ++x) {
      if (contrast(strip.pixel(x, y), seen.background) > 1.25) seen.box |= QRect(x, y, 1, 1);
    }
  }
  int readable = 0;
  for (int y = seen.box.top(); y <= seen.box.bottom(); ++y) {
    for (int x = seen.box.left(); x <= seen.box.right(); ++x) {
      const double c = contrast(strip.pixel(x, y), seen.background);
      readable += c >= 3.0 ? 1 : 0;
      seen.strongest = std::max(seen.strongest, c);
    }
  }
  if (!seen.box.isEmpty()) seen.readableShare = double(readable) / (seen.box.width() * seen.box.height());
  return seen;
}

class XfcePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApp();
    ASSERT_FALSE(test::panelHome().empty()) << "run under with_panel_home.sh";
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  }
};

// The idle wave in the panel's tray, dark then light: a square as tall as
// the panel gives its icons, most of it at 3:1 or more against the panel.
TEST_F(XfcePanel, TheIconIsASquareThatStandsOutOnDarkAndLightPanels) {
  writePanelConfig(true);
  Daemon panel;
  ASSERT_TRUE(test::startXfcePanel(panel)) << "the panel did not start";

  platform::DbusStatusItem item;
  item.setImage(WaveFrames::render(0, {false, false})->icon(), true);
  item.setVisible(true);
  const QRect strip(0, 0, QGuiApplication::primaryScreen()->geometry().width(), panelSize);

  struct Scheme {
    const char* name;
    bool dark;
  };
  for (const Scheme scheme : {Scheme{"dark", true}, Scheme{"light", false}}) {
    SCOPED_TRACE(scheme.name);
    if (!scheme.dark) {
      ASSERT_EQ(QProcess::execute(QStringLiteral("xfconf-query"),
                                  {"-c", "xfce4-panel", "-p", "/panels/dark-mode", "-s", "false"}),
                0);
    }
    // The panel draws the item and its own colours when it gets to them.
    Seen seen;
    const bool settled = pump([&] {
      seen = look(grab(strip));
      const bool darkPanel = luminance(seen.background) < 0.2;
      return darkPanel == scheme.dark && seen.box.width() >= panelSize / 2;
    });
    pump([] { return false; }, std::chrono::milliseconds(300));
    const QImage shot = grab(strip);
    savePicture(shot, std::string("panel_") + scheme.name);
    seen = look(shot);
    // The item and a few pixels of panel around it, eight times as large,
    // to be looked at.
    const QRect around = seen.box.adjusted(-6, 0, 6, 0).intersected(shot.rect());
    savePicture(shot.copy(around.left(), 0, around.width(), shot.height()).scaled(around.width() * 8, shot.height() * 8),
                std::string("panel_item_") + scheme.name);
    ASSERT_TRUE(settled) << "background " << std::hex << seen.background;
    EXPECT_LE(std::abs(seen.box.width() - seen.box.height()), 1)
        << seen.box.width() << "x" << seen.box.height();
    EXPECT_GE(seen.box.height(), panelSize * 2 / 3) << seen.box.height();
    EXPECT_GE(seen.readableShare, 0.6);
    EXPECT_GE(seen.strongest, 3.0);
  }
}

// An embedded tray shows the icon; a left click on it, the button people
// try first, opens the menu as the right one does.
TEST(EmbeddedTray, ALeftClickOpensTheMenu) {
  test::qtApp();
  Daemon trayer;
  trayer.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "request",
                                          "--height", QString::number(panelSize), "--transparent", "false",
                                          "--tint", "0x353535"});
  ASSERT_TRUE(pump([] { return platform::QtStatusItem::available(); })) << "trayer did not start";

  platform::QtStatusItem item;
  int rebuilds = 0;
  item.setMenuNeedsUpdate([&] {
    ++rebuilds;
    item.menu().clear();
    item.menu().addAction(QStringLiteral("Record"));
  });
  item.setImage(WaveFrames::render(0, {false, false})->icon(), true);
  item.setVisible(true);
  // The icon is a window of ours that the tray embeds.
  QWidget* icon = nullptr;
  ASSERT_TRUE(pump([&] {
    for (QWidget* widget : QApplication::allWidgets()) {
      if (std::string(widget->metaObject()->className()) == "QSystemTrayIconSys" && widget->isVisible() &&
          widget->mapToGlobal(QPoint(0, 0)).y() < panelSize) {
        icon = widget;
      }
    }
    return icon != nullptr;
  }));
  pump([] { return false; }, std::chrono::milliseconds(300));
  const QPoint centre = icon->mapToGlobal(icon->rect().center());
  ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {"mousemove", QString::number(centre.x()),
                                                          QString::number(centre.y()), "click", "1"}),
            0);
  EXPECT_TRUE(pump([&] { return item.menu().isVisible(); }, std::chrono::seconds(5)));
  EXPECT_EQ(rebuilds, 1);
  item.menu().hide();
}

// The guide's question on a real X server takes the keyboard when it
// appears (its hints accept input), so Return answers it as its default
// button.
TEST(GuideOnX, TheQuestionTakesTheKeyboardAndReturnAnswersIt) {
  test::qtApp();
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  platform::MemoryDefaults defaults;
  platform::SimSettingsPages pages;
  views::AXGuide guide(views::AXGuide::Services{loop, clock, defaults, pages, [](bool) { return false; },
                                                "Quorbel", QIcon()});
  guide.show(true);
  ASSERT_TRUE(pump([&] { return guide.panel()->isVisible() && guide.panel()->isActiveWindow(); }))
      << "the panel never became the active window";

  QProcess xprop;
  xprop.start(QStringLiteral("xprop"), {"-id", QString::number(guide.panel()->winId()), "WM_HINTS"});
  ASSERT_TRUE(xprop.waitForFinished(5000));
  EXPECT_THAT(xprop.readAllStandardOutput().toStdString(),
              ::testing::HasSubstr("Client accepts input or input focus: True"));

  ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {"key", "Return"}), 0);
  EXPECT_TRUE(pump([&] { return guide.stage() == views::AXGuideModel::Stage::steps; }, std::chrono::seconds(5)));
  EXPECT_EQ(pages.opened(), std::vector<std::string>{"privacy:Privacy_Accessibility"});
  guide.close();
}

}  // namespace
}  // namespace quorbel
