// Both sides of the single-instance socket as two processes, built over the
// application's own single-instance code, without the rest of it:
//
//   single_instance_peer serve LOCK SOCKET BUSY WHEN ACTIONS
//     holds the lock, listens from the start, keeps its main loop busy for
//     BUSY seconds (WHEN: "first" in the loop's first turn, before the
//     messages taken early are handed on; "later" after that), and appends
//     one line per message it acts on to ACTIONS;
//   single_instance_peer send LOCK SOCKET ACTION
//     a start beside it, as the application makes one: exit 0 when the
//     running copy took the action, 1 when it did not answer, 2 when the
//     lock came free.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "desktop/shell/single_instance.h"

using namespace quorbel;

namespace {

// The loop held as a slow desktop service holds it: the thread does nothing
// else meanwhile.
void holdBusy(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int serve(const std::string& lock, const std::string& socket, double busy, const std::string& when,
          const std::string& actions) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  if (SingleInstance::claim(lock, 1).kind != SingleInstance::Claim::Kind::mine) return 3;
  SingleInstance::EarlyListener early;
  std::string why;
  if (!early.listen(socket, &why)) {
    std::fprintf(stderr, "listen: %s\n", why.c_str());
    return 3;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int argc = 1;
  char name[] = "single_instance_peer";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  const auto note = [&actions](const std::string& line) {
    std::ofstream(actions, std::ios::app) << line << "\n" << std::flush;
  };
  SingleInstance::Listener listener([&note](const std::string& build) { note("reveal " + build); },
                                    [&note](const std::string& address) { note("callback " + address); });
  listener.setActionHandler([&note](const std::string& action) { note("action " + action); });
  if (!listener.takeOver(early, &why)) {
    std::fprintf(stderr, "take over: %s\n", why.c_str());
    return 3;
  }
  const int terminations = ::signalfd(-1, &term, SFD_CLOEXEC);
  QSocketNotifier quit(terminations, QSocketNotifier::Read);
  QObject::connect(&quit, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
  QTimer::singleShot(0, [&] {
    if (when == "first") holdBusy(busy);
    listener.handOnEarly();
    if (when == "later") holdBusy(busy);
  });
  QCoreApplication::exec();
  listener.close();
  return 0;
}

int send(const std::string& lock, const std::string& socket, const std::string& action) {
  const auto began = std::chrono::steady_clock::now();
  if (SingleInstance::claim(lock, 4).kind != SingleInstance::Claim::Kind::busy) return 2;
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto found = SingleInstance::startBeside(
      lock,
      [&](double seconds) { return SingleInstance::send(socket, SingleInstance::encodeAction(action), seconds); },
      std::max(0.0, SingleInstance::kStartWaitSeconds - spent));
  switch (found.kind) {
    case SingleInstance::Beside::Kind::handedOver: return 0;
    case SingleInstance::Beside::Kind::stuck: return 1;
    case SingleInstance::Beside::Kind::claimed: return 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 7) return serve(argv[2], argv[3], std::atof(argv[4]), argv[5], argv[6]);
  if (mode == "send" && argc == 5) return send(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: single_instance_peer serve LOCK SOCKET BUSY first|later ACTIONS | send LOCK SOCKET ACTION\n");
  return 2;
}
