// Feeds the test microphone: writes a sine (amplitude 0.5) as S16LE, 48 kHz,
// mono into the pipe-tunnel's FIFO at the pace of real time, until SIGTERM;
// with "talk", in speech-like syllables on the second side of the talk
// pattern (answering a call app that talks on the first).
//   mic_fifo_feed HZ FIFO [talk]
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
#include "tests/support/talk_pattern.h"

namespace {
volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: mic_fifo_feed HZ FIFO [talk]\n");
    return 2;
  }
  const double frequency = std::atof(argv[1]);
  const bool talk = argc == 4 && std::string(argv[3]) == "talk";
  // Without SA_RESTART: once nothing reads the microphone (its source is
  // suspended when the last capture stops) a write into the full FIFO blocks,
  // and only an interrupted write lets the stop be seen.
  struct sigaction stop {};
  stop.sa_handler = onSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  quorbel::test::askForRealtimeScheduling();
  const int fd = ::open(argv[2], O_WRONLY);
  if (fd < 0) {
    if (stopping != 0) return 0;  // stopped before the daemon opened the microphone
    std::perror("mic_fifo_feed: open");
    return 1;
  }
  constexpr int rate = 48000;
  constexpr int chunk = 480;  // 10 ms
  std::vector<std::int16_t> samples(chunk);
  double phase = 0;
  const double step = 2.0 * M_PI * frequency / rate;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  quorbel::test::TalkTime talkTime;
  while (stopping == 0) {
    const double start = talkTime.next(samples.size(), rate);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double gain =
          talk ? quorbel::test::talkGainAt(1, start + static_cast<double>(i) / rate) : 1.0;
      samples[i] = static_cast<std::int16_t>(std::lround(0.5 * gain * 32767.0 * std::sin(phase)));
      phase = std::fmod(phase + step, 2.0 * M_PI);
    }
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(std::int16_t);
    while (left > 0 && stopping == 0) {
      const ssize_t n = ::write(fd, bytes, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    next.tv_nsec += 10'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  ::close(fd);
  return 0;
}
