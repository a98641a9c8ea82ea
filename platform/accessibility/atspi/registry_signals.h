#pragma once

// Hears applications join the desktop on the accessibility bus. Private to
// the backend.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::platform::atspi {

// The registry says on the desktop's root object when it takes an
// application in (ChildrenChanged "add"), whether or not anyone asked for
// events: applications only send the events some client registered for, the
// registry sends its own regardless. So a match rule on our own connection
// is all it takes, and no application is made to send its tree's every
// change to the bus for it.
//
// A thread of its own sleeps on the connection's socket between signals:
// nothing wakes the program, the bus daemon or the registry while nobody
// joins.
class RegistrySignals {
 public:
  // The bus names of the applications taken in, as the registry told them.
  using Joined = std::function<void(const std::vector<std::string>& applications)>;

  // `joined` runs on the listener's thread, once for the signals read
  // together.
  explicit RegistrySignals(Joined joined);
  ~RegistrySignals();
  RegistrySignals(const RegistrySignals&) = delete;
  RegistrySignals& operator=(const RegistrySignals&) = delete;

  // The bus is at `address` now, `generation` counting the connections the
  // service made: a new one is joined, the old one left.
  void follow(const std::string& address, std::uint64_t generation);
  // Ends the thread; `joined` is not run from then on.
  void stop();

 private:
  void run();
  void wake();

  Joined joined_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string address_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace quorbel::platform::atspi
