#include "panel_desktop.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

namespace quorbel::test {

namespace fs = std::filesystem;

bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
  }
  return done();
}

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

QRgb commonest(const QImage& image) {
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) & 0xffffff];
  }
  if (counts.empty()) return 0xff000000;
  return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
           return a.second < b.second;
         })->first | 0xff000000;
}

QImage grab(const QRect& area) {
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

fs::path panelHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return config != nullptr ? fs::path(config) : fs::path();
}

void savePicture(const QImage& image, const std::string& name) {
  const fs::path folder = QUORBEL_PIXEL_DIR;
  fs::create_directories(folder);
  image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

void Daemon::start(const QString& program, const QStringList& args) {
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.setStandardOutputFile(QString::fromStdString((panelHome() / (program.toStdString() + ".log")).string()));
  process_.start(program, args);
}

Daemon::~Daemon() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(3000)) process_.kill();
  process_.waitForFinished(3000);
}

void writePanelConfig(bool dark) {
  const fs::path folder = panelHome() / "xfce4" / "xfconf" / "xfce-perchannel-xml";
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

bool startXfcePanel(Daemon& panel) {
  panel.start(QStringLiteral("xfce4-panel"), {QStringLiteral("--disable-wm-check")});
  return pump([] {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.kde.StatusNotifierWatcher"));
  });
}

}  // namespace quorbel::test
