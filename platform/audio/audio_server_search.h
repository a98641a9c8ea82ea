#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/audio/audio_connector.h"
#include "platform/audio/reconnector.h"
#include "platform/audio/server_socket.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// While no audio server answers: tries the connectors again, in order,
// after the same growing pauses as a lost server's reconnect, until one
// answers, and hands that one to `found` (on `queue`). A server's socket
// appearing (a server starting) makes the next try come at once. A login
// where the application starts before the desktop's audio server thus
// records from the moment the server is up.
class AudioServerSearch {
 public:
  using Found = std::function<void(FirstAnswer)>;

  AudioServerSearch(Scheduler& queue, std::vector<AudioConnector> connectors, double timeout,
                    AudioLog log, Found found);
  // A try running on another thread is not waited for: stop, let the queue
  // finish what runs, then destroy.
  ~AudioServerSearch();
  AudioServerSearch(const AudioServerSearch&) = delete;
  AudioServerSearch& operator=(const AudioServerSearch&) = delete;

  // Still looking.
  bool searching() const { return tries_.trying(); }
  // No more tries.
  void stop() { tries_.stop(); }

 private:
  bool tryAll();

  std::vector<AudioConnector> connectors_;
  double timeout_;
  AudioLog log_;
  Found found_;
  Reconnector tries_;
  std::unique_ptr<SocketWatch> sockets_;  // gone before the tries it wakes
};

}  // namespace quorbel::platform
