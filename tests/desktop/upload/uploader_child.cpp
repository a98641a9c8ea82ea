// The real uploader in a process of its own, for the tests and the benchmark
// that kill it, resume it and measure its memory:
//   uploader_child <api base> <ingest base> <queue folder> <part folder>
// Flushes the queue once and exits 0 when it is empty afterwards, printing
// the process's peak resident size ("vmhwm_kib <n>").
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "desktop/capture/recordings_store.h"
#include "desktop/services/server_config.h"
#include "desktop/upload/upload_status.h"
#include "desktop/upload/uploader.h"
#include "platform/runloop/thread_queue.h"

namespace {

using namespace quorbel;

// A main loop of its own thread: the child has no window system.
class ThreadMainLoop final : public platform::MainLoop {
 public:
  void post(platform::Task task) override { queue_.post(std::move(task)); }
  platform::TimerHandle after(double seconds, platform::Task task) override {
    return queue_.after(seconds, std::move(task));
  }
  platform::TimerHandle repeating(double interval, platform::Task task) override {
    return queue_.repeating(interval, std::move(task));
  }

 private:
  platform::ThreadQueue queue_{"main"};
};

long peakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: uploader_child <api> <ingest> <queue> <parts>\n");
    return 2;
  }
  ThreadMainLoop main;
  RecordingsStore store;
  store.root = argv[3];
  UploadStatus status(UploadStatus::Environment{});

  UploaderEnvironment env;
  env.main = &main;
  env.queue = std::make_shared<platform::ThreadQueue>("uploader");
  env.store = &store;
  env.status = &status;
  const ServerConfig servers{argv[1], argv[1], argv[2], argv[1]};
  env.api = ApiClient(servers, ServerConfig::session(), ServerConfig::plainSession(),
                      "linux/child", argv[4]);
  env.loggedIn = [] { return true; };
  env.accessToken = [](std::function<void(Outcome<std::string>)> done) {
    done(Outcome<std::string>::success("access"));
  };
  env.captureProbe = [] { return false; };
  env.partDir = argv[4];
  env.makePathMonitor = [] { return std::unique_ptr<platform::PathMonitor>(); };

  bool empty = false;
  {
    Uploader uploader(std::move(env));
    uploader.flushQueue();
    while (uploader.flushesDone() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    empty = store.list().empty();
  }
  std::printf("vmhwm_kib %ld\n", peakKib());
  std::fflush(stdout);
  return empty ? 0 : 1;
}
