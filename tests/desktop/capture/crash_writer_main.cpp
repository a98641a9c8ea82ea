// Writes a recording until it is killed, reporting on standard output how
// many frames have reached the file. Used by the crash-safety test.
#include <cstdio>

#include "desktop/capture/aac_writer.h"
#include "tests/desktop/capture/decoded_audio.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  quorbel::CaptureReports quiet{[](auto&&...) {}, [](auto&&...) {}, [](auto&&...) {}};
  quorbel::AacWriter writer(argv[1], quiet);
  std::size_t position = 0;
  std::int64_t reported = -1;
  for (;;) {
    writer.append(quorbel::test::twoTones(440, 1000, 48000, 1440, position), 48000);
    position += 1440;
    writer.seconds();  // waits for the queue, so memory stays flat
    const std::int64_t frames = writer.framesFlag();
    if (frames != reported) {
      std::printf("%lld\n", static_cast<long long>(frames));
      std::fflush(stdout);
      reported = frames;
    }
  }
}
