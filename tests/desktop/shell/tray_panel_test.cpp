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
#include "qt_app.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
  }
  return done();
}

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb colour) {
  auto linear = [](int channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}
double contrast(QRgb a, QRgb b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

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
  std::map<QRgb, int> counts;
  for (int y = 0; y < strip.height(); ++y) {
    for (int x = 0; x < strip.width(); ++x) ++counts[strip.pixel(x, y) & 0xffffff];
  }
  Seen seen;
  seen.background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                    })->first | 0xff000000;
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

QImage grab(const QRect& area) {
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

fs::path home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return config != nullptr ? fs::path(config) : fs::path();
}

class Daemon {
 public:
  void start(const QString& program, const QStringList& args) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString((home() / (program.toStdString() + ".log")).string()));
    process_.start(program, args);
  }
  ~Daemon() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(3000);
  }
  bool running() const { return process_.state() == QProcess::Running; }

 private:
  QProcess process_;
};

constexpr int panelSize = 28;

// One panel along the top of the screen holding only the tray, in the given
// colour scheme; its settings are read by the panel's settings daemon, which
// the bus starts with this test's configuration folder.
void writePanelConfig(bool dark) {
  const fs::path folder = home() / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  fs::create_directories(folder);
  std::ofstream(folder / "xfce4-panel.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
         " <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
         " <property name=\"panels\" type=\"array\">\n"
         "  <value type=\"int\" value=\"1\"/>\n"
         "  <property name=\"dark-mode\" type=\"bool\" value=\""
      << (dark ? "true" : "false")
      << "\"/>\n"
         "  <property name=\"panel-1\" type=\"empty\">\n"
         "   <property name=\"position\" type=\"string\" value=\"p=6;x=0;y=0\"/>\n"
         "   <property name=\"length\" type=\"uint\" value=\"100\"/>\n"
         "   <property name=\"position-locked\" type=\"bool\" value=\"true\"/>\n"
         "   <property name=\"size\" type=\"uint\" value=\""
      << panelSize
      << "\"/>\n"
         "   <property name=\"plugin-ids\" type=\"array\"><value type=\"int\" value=\"1\"/></property>\n"
         "  </property>\n"
         " </property>\n"
         " <property name=\"plugins\" type=\"empty\">\n"
         "  <property name=\"plugin-1\" type=\"string\" value=\"systray\"/>\n"
         " </property>\n"
         "</channel>\n";
}

void savePicture(const QImage& image, const std::string& name) {
  const fs::path folder = QUORBEL_PIXEL_DIR;
  fs::create_directories(folder);
  image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

class XfcePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApp();
    ASSERT_FALSE(home().empty()) << "run under with_panel_home.sh";
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  }
};

// The idle wave in the panel's tray, dark then light: a square as tall as
// the panel gives its icons, most of it at 3:1 or more against the panel.
TEST_F(XfcePanel, TheIconIsASquareThatStandsOutOnDarkAndLightPanels) {
  writePanelConfig(true);
  Daemon panel;
  panel.start(QStringLiteral("xfce4-panel"), {QStringLiteral("--disable-wm-check")});
  ASSERT_TRUE(pump([] {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.kde.StatusNotifierWatcher"));
  })) << "the panel did not start";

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
