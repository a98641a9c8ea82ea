#pragma once

#include <sched.h>

namespace quorbel::test {

// The test programs stand in for other people's audio programs, which get
// real-time scheduling from the desktop (PipeWire's clients ask for it).
// They ask too, where this machine grants it (root, or an rtprio limit), so
// that a busy machine starves their sound no more than a real program's;
// elsewhere they run as they are. Threads started later inherit it.
inline void askForRealtimeScheduling() {
  sched_param param{};
  param.sched_priority = 20;
  (void)::sched_setscheduler(0, SCHED_FIFO, &param);
}

}  // namespace quorbel::test
