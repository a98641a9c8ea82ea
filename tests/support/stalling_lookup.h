#pragma once

// A name lookup that hangs, as one does behind a name server that never
// answers: getaddrinfo for a name ending in ".stall.test" blocks until
// released, then tells that the name is unknown. Every other name goes to
// the C library. Linked into a test, it replaces the C library's getaddrinfo
// for the whole process; preloaded into another program (LD_PRELOAD), a
// stalled lookup is never released, and each one is noted as a line (the
// name) in the file QUORBEL_STALL_LOG names, when it is set.

#ifdef __cplusplus
extern "C" {
#endif

// How many lookups of a stalling name have begun.
int quorbel_stalled_lookups(void);
// Waits until `count` lookups have begun, at most `limit_ms`; nonzero when
// they have.
int quorbel_wait_for_stalled_lookups(int count, int limit_ms);
// Ends every stalled lookup, and those to come.
void quorbel_release_stalled_lookups(void);

#ifdef __cplusplus
}
#endif
