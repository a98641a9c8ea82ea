#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quorbel::platform {

// SIGTERM, SIGINT and SIGHUP end the application through its own
// termination path rather than killing it: the signals are blocked for the
// whole process and read from a signalfd on the main loop, which calls
// `quit` once per signal. Made on the main thread before other threads
// start, so that every thread inherits the blocked mask.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void()> quit);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Blocks the signals in the calling thread; every thread started after
  // it inherits that, so the signals reach only the signalfd. Call first.
  static void blockEarly();

  // False when the signalfd could not be made; the default actions stay.
  bool active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quorbel::platform
