#include "tests/support/pulse_daemon.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quorbel::test {

PulseDaemon::PulseDaemon(std::filesystem::path folder, bool micFromFifo, bool speakerToFifo)
    : folder_(std::move(folder)), micFromFifo_(micFromFifo), speakerToFifo_(speakerToFifo) {
  start();
}

PulseDaemon::~PulseDaemon() { stop(); }

bool PulseDaemon::start() {
  stop();
  namespace fs = std::filesystem;
  std::error_code error;
  for (const char* sub : {"xdg", "home", "config", "state"}) fs::create_directories(folder_ / sub, error);
  fs::permissions(folder_ / "xdg", fs::perms::owner_all, error);
  const fs::path socket = folder_ / "xdg" / "native";
  fs::remove(socket, error);
  {
    std::ofstream script(folder_ / "server.pa");
    script << "load-module module-native-protocol-unix socket=" << socket.string()
           << " auth-anonymous=1\n"
           << (speakerToFifo_ ? "load-module module-pipe-sink sink_name=test-speaker format=s16le "
                                "rate=48000 channels=2 sink_properties=device.description=Test-speaker "
                                "file=" + speakerFifo().string() + "\n"
                              : std::string("load-module module-null-sink sink_name=test-speaker rate=48000 "
                                            "channels=2 sink_properties=device.description=Test-speaker\n"))
           << (micFromFifo_ ? "load-module module-pipe-source source_name=test-microphone "
                              "format=s16le rate=48000 channels=1 file=" +
                                  micFifo().string() + "\n"
                            : std::string("load-module module-sine-source source_name=test-microphone "
                                          "rate=48000 frequency=300\n"))
           << "set-default-sink test-speaker\n"
           << "set-default-source test-microphone\n";
  }
  ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (folder_ / "xdg" / "pulse").c_str(), 1);
  const std::string log = (folder_ / "pulseaudio.log").string();
  server_ = std::make_unique<ChildProgram>(std::vector<std::string>{
      "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "HOME=" + (folder_ / "home").string(),
      "XDG_RUNTIME_DIR=" + (folder_ / "xdg").string(),
      "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
      "XDG_STATE_HOME=" + (folder_ / "state").string(), "sh", "-c",
      "command -v pulseaudio >/dev/null || exit 77; exec pulseaudio -n -F \"$0\" "
      "--daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no "
      "--system=no --log-target=stderr >>\"$1\" 2>&1",
      (folder_ / "server.pa").string(), log});
  for (int i = 0; i < 200; ++i) {
    std::string quiet;
    if (runCommand({"pactl", "info"}, &quiet) == 0) return ready_ = true;
    if (::kill(server_->pid(), 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(log);
  failure_ = "pulseaudio did not answer: " +
             std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  server_.reset();
  return false;
}

void PulseDaemon::stop() {
  ready_ = false;
  server_.reset();
}

}  // namespace quorbel::test
