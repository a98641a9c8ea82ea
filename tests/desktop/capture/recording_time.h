#pragma once

// Where a moment of a test falls in a recording being made. The file's time
// runs from the first frame that reached the ring, and from there keeps wall
// time (cycles a loaded machine made the capture miss, and a rebuild's gap,
// go in as silence). A busy graph may run that first cycle well after the
// start was asked for: a wall clock started at the ask would place
// everything after it that much late in the file.
#include <chrono>

#include "desktop/capture/capture_ring.h"

namespace quorbel::test {

// When the recording's first frame came, on the monotonic clock the audio
// backends stamp their cycles with: the last cycle's time less the frames
// before it, as the ring counts them. The last cycle's own frames are taken
// off too, so the first frame is placed up to a cycle early: what is placed
// from it lands later in the file, never sooner.
inline std::chrono::steady_clock::time_point firstFrameAt(const RingState& s, int rate = 48000) {
  const double seconds = s.lastHostSeconds - static_cast<double>(s.framesIn) / rate;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

// Seconds into the recording, now, for one whose first frame came at `first`.
inline double recordingSecondsNow(std::chrono::steady_clock::time_point first) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
}

}  // namespace quorbel::test
