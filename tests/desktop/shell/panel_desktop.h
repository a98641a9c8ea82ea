#pragma once
// A desktop for the tray's real-panel tests: an xfce4-panel holding only its
// tray, read back from the X server's screen.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRgb>
#include <QString>
#include <QStringList>

namespace quorbel::test {

// Runs this thread's events until done() or the limit.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb colour);
double contrast(QRgb a, QRgb b);

// The commonest colour of a picture.
QRgb commonest(const QImage& image);

// A part of the X server's screen.
QImage grab(const QRect& area);

// The folder the test's panel reads its settings from (with_panel_home.sh);
// empty outside it.
std::filesystem::path panelHome();

// A PNG under the test's output folder, to be looked at.
void savePicture(const QImage& image, const std::string& name);

// A program started for the test, ended with it; its output goes to a log
// in the test's home.
class Daemon {
 public:
  void start(const QString& program, const QStringList& args);
  ~Daemon();
  bool running() const { return process_.state() == QProcess::Running; }

 private:
  QProcess process_;
};

inline constexpr int panelSize = 28;

// One panel along the top of the screen holding only the tray, in the given
// colour scheme; its settings are read by the panel's settings daemon, which
// the bus starts with this test's configuration folder.
void writePanelConfig(bool dark);

// Starts xfce4-panel and waits until its StatusNotifierWatcher is on the
// session bus.
bool startXfcePanel(Daemon& panel);

}  // namespace quorbel::test
