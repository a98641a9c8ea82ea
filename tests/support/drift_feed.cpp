// Stands in for a device whose clock is not the machine's: writes a ramp
// (from -0.5 up to 0.5 over 4800 frames, then again) as S16LE mono at
// 48000·(1+PPM/10⁶) frames per second of the monotonic clock, in 10 ms
// blocks, into OUT ("-": standard output), until SIGTERM; with PPM
// "reader", as fast as OUT takes it (a player paced by its device). A frame
// cut out of it or put into it shows as a jump of the ramp. With BACKLOG,
// it starts that many seconds behind: a source that queued while nobody
// read it, handing the queue over as fast as it is taken.
// With "drain", it is instead an output device on a clock of its own: it
// reads S16LE stereo from IN at 48000·(1+PPM/10⁶) frames per second.
//   drift_feed PPM|reader OUT [BACKLOG]
//   drift_feed drain PPM IN
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/feeder_priority.h"

namespace {
volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// Sleeps until `seconds` after `start` on the monotonic clock.
void sleepUntil(const timespec& start, double seconds) {
  timespec next = start;
  const auto whole = static_cast<time_t>(seconds);
  next.tv_sec += whole;
  next.tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
  if (next.tv_nsec >= 1'000'000'000) {
    next.tv_nsec -= 1'000'000'000;
    ++next.tv_sec;
  }
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

int drain(double ppm, const char* in) {
  const int fd = ::open(in, O_RDONLY);
  if (fd < 0) return stopping != 0 ? 0 : 1;
  const double rate = 48000.0 * (1.0 + ppm / 1e6);
  constexpr std::size_t frameBytes = 4;
  std::vector<char> block(480 * frameBytes);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (std::uint64_t n = 0; stopping == 0;) {
    std::size_t got = 0;
    while (got < block.size() && stopping == 0) {
      const ssize_t r = ::read(fd, block.data() + got, block.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return stopping != 0 ? 0 : 1;
      got += static_cast<std::size_t>(r);
    }
    n += 480;
    sleepUntil(start, static_cast<double>(n) / rate);
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool draining = argc == 4 && std::string(argv[1]) == "drain";
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: drift_feed PPM|reader OUT [BACKLOG]\n       drift_feed drain PPM IN\n");
    return 2;
  }
  const bool paced = std::string(argv[1]) != "reader";
  const double ppm = paced ? std::atof(argv[1]) : 0.0;
  // Without SA_RESTART, so that a write blocked on a full pipe sees the stop.
  struct sigaction stop {};
  stop.sa_handler = onSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  quorbel::test::askForRealtimeScheduling();
  if (draining) return drain(std::atof(argv[2]), argv[3]);
  const std::string out = argv[2];
  const int fd = out == "-" ? 1 : ::open(out.c_str(), O_WRONLY);
  if (fd < 0) return stopping != 0 ? 0 : 1;
  constexpr int period = 4800;
  constexpr int block = 480;
  const double rate = 48000.0 * (1.0 + ppm / 1e6);
  std::vector<std::int16_t> samples(block);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  if (argc == 4) start.tv_sec -= static_cast<time_t>(std::atof(argv[3]));
  for (std::uint64_t n = 0; stopping == 0;) {
    for (auto& s : samples) {
      const double v = static_cast<double>(n % period) / period - 0.5;
      s = static_cast<std::int16_t>(std::lround(v * 32767.0));
      ++n;
    }
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(std::int16_t);
    while (left > 0 && stopping == 0) {
      const ssize_t written = ::write(fd, bytes, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return 1;
      bytes += written;
      left -= static_cast<std::size_t>(written);
    }
    if (!paced) continue;
    // The next block is due when the device's clock has made it.
    sleepUntil(start, static_cast<double>(n) / rate);
  }
  if (fd != 1) ::close(fd);
  return 0;
}
