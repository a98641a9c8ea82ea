// The floor the application at rest on a desktop is held against: a bare
// QApplication with one tray icon, shown in the panel, whose only work is
// an empty timer every 0.7 s, the application's poll interval. Runs until
// it is sent SIGTERM.
#include <csignal>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int quitPipe[2] = {-1, -1};
void onTerm(int) { (void)!write(quitPipe[1], "q", 1); }
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // SIGTERM ends the loop, so that the tray icon leaves the panel as an
  // application's does.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, quitPipe) == 0) std::signal(SIGTERM, onTerm);
  QSocketNotifier quit(quitPipe[0], QSocketNotifier::Read);
  QObject::connect(&quit, &QSocketNotifier::activated, &app, &QApplication::quit);
  QPixmap square(22, 22);
  square.fill(Qt::blue);
  QSystemTrayIcon icon{QIcon(square)};
  icon.setToolTip(QStringLiteral("bare"));
  icon.show();
  QTimer timer;
  timer.setInterval(700);
  QObject::connect(&timer, &QTimer::timeout, [] {});
  timer.start();
  return QApplication::exec();
}
