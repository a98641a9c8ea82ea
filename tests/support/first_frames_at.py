#!/usr/bin/env python3
"""first_frames_at.py FILE SECONDS [PID [SIZE]]

Waits for the first frames of a mono float WAV file a stock recorder is
writing at 48 kHz (past SIZE bytes, where frames from before a moment do
not count) and prints the wall time (seconds since the epoch) its first
frame was heard: as long before they reached it as the frames there last
(a server may hand a new stream's first second or more at once, late).
One process polling every 5 ms: a shell loop that starts `stat` and
`sleep` at every turn is late by as long as a loaded machine takes to
start them, which came to more than a second on two busy cores. Exits 1
without a word on standard output when SECONDS pass first or PID (the
recorder) ends; says why on standard error."""
import os
import sys
import time

# What every stock recorder here writes: mono 32-bit float at 48 kHz.
CHANNELS = 1
RATE = 48000.0


def data_start(head):
    # Where the data chunk's frames begin, once the header is all there.
    at = 12
    while at + 8 <= len(head):
        chunk, size = head[at:at + 4], int.from_bytes(head[at + 4:at + 8], "little")
        at += 8
        if chunk == b"data":
            return at
        at += size + (size & 1)
    return None


def running(pid):
    # An ended recorder stays a zombie until its parent, which waits for
    # us, reaps it: that counts as ended.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def main():
    path, seconds = sys.argv[1], float(sys.argv[2])
    pid = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] != "-" else None
    beyond = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    deadline = time.monotonic() + seconds
    parent = os.getppid()
    start = None
    while time.monotonic() < deadline:
        try:
            size = os.stat(path).st_size
            if start is None and size >= 12:
                with open(path, "rb") as f:
                    start = data_start(f.read(4096))
            if start is not None and size > max(start, beyond):
                # What is there already was heard up to now.
                frames = (size - max(start, beyond)) / (4 * CHANNELS)
                print(f"{time.time() - frames / RATE:.6f}")
                return 0
        except OSError:
            pass
        if os.getppid() != parent:
            # Whoever waits for the answer is gone.
            return 1
        if pid is not None and not running(pid):
            print(f"first_frames_at: the recorder ended before frames reached {path}", file=sys.stderr)
            return 1
        time.sleep(0.005)
    print(f"first_frames_at: no frames reached {path} within {seconds:g} s", file=sys.stderr)
    return 1


sys.exit(main())
