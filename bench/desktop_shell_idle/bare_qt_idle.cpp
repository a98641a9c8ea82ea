// The floor the idle application is held against: a bare QApplication on the
// offscreen platform whose only work is an empty timer every 0.7 s, the
// application's poll interval. Runs until it is sent SIGTERM.
#include <QApplication>
#include <QTimer>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QTimer timer;
  timer.setInterval(700);
  QObject::connect(&timer, &QTimer::timeout, [] {});
  timer.start();
  return QApplication::exec();
}
