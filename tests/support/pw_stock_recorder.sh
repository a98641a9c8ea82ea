#!/usr/bin/env bash
# A stock recorder of one program's playback on the PipeWire daemon the
# environment names: waits up to SECONDS for the playback stream of a
# program named BINARY, links pw-record to its first output port and
# records it into FILE (a mono float WAV at 48 kHz) until it is killed or
# the daemon goes. FILE.began gets the wall time its first frames reached the file
# (tests/support/first_frames_at.py). Says so on standard output when no
# such stream comes. FILE.ready appears once the recorder follows the
# graph and its own input is there: a program started after that is
# linked as soon as it plays. Started at once after it, the recorder's
# own start (1.5 s on two loaded cores) went by unrecorded, with the
# call's first phrase.
#   pw_stock_recorder.sh BINARY FILE SECONDS
set -u
binary=$1
file=$2
deadline=$((SECONDS + $3))
name=purity-stock-$$
pw-record --target 0 -P "{ node.name = $name }" --rate 48000 --channels 1 --format f32 "$file" &
recorder=$!
waiter=
trap 'kill "$recorder" $waiter 2>/dev/null; wait "$recorder" 2>/dev/null; exit 0' TERM INT EXIT
# "APP_PORT RECORDER_PORT" once both are there: the output port of the
# playback node that BINARY's client made, and our recorder's input. One
# pw-dump following the graph's changes: polling it, a process start or
# two every turn, found the ports 1.5 to 3 s after they came on a loaded
# machine, and the call's first phrases went by unrecorded.
ports() {
  BINARY=$binary NAME=$name READY=$file.ready SECONDS_LEFT=$1 python3 -c '
import json, os, select, signal, subprocess, sys, time
# A TERM ends the wait with the monitor it started.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
deadline = time.monotonic() + float(os.environ["SECONDS_LEFT"])
dump = subprocess.Popen(["pw-dump", "--monitor", "--no-colors"], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
graph, text, decoder = {}, "", json.JSONDecoder()
props = lambda o: (o.get("info") or {}).get("props") or {}
def found():
    objects = graph.values()
    clients = {o["id"] for o in objects if o.get("type", "").endswith(":Client")
               and props(o).get("application.process.binary") == os.environ["BINARY"]}
    plays = {o["id"] for o in objects if o.get("type", "").endswith(":Node")
             and props(o).get("client.id") in clients
             and props(o).get("media.class") == "Stream/Output/Audio"}
    ours = {o["id"] for o in objects if o.get("type", "").endswith(":Node")
            and props(o).get("node.name") == os.environ["NAME"]}
    def port(nodes, direction):
        ids = sorted((props(o).get("port.name", ""), o["id"]) for o in objects
                     if o.get("type", "").endswith(":Port") and props(o).get("node.id") in nodes
                     and (o.get("info") or {}).get("direction") == direction)
        return ids[0][1] if ids else None
    return port(plays, "output"), port(ours, "input")
try:
    while time.monotonic() < deadline:
        ready, _, _ = select.select([dump.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(dump.stdout.fileno(), 1 << 16)
        if not chunk:
            break
        text += chunk.decode(errors="replace")
        # The monitor prints one JSON array per change: an object in full
        # when it comes or changes, with "info": null when it goes.
        while True:
            text = text.lstrip()
            try:
                changes, used = decoder.raw_decode(text)
            except ValueError:
                break
            text = text[used:]
            for o in changes:
                if o.get("info") is None and "type" not in o:
                    graph.pop(o.get("id"), None)
                else:
                    graph[o["id"]] = o
        app, rec = found()
        if rec is not None and not os.path.exists(os.environ["READY"]):
            open(os.environ["READY"], "w").close()
        if app is not None and rec is not None:
            print(app, rec)
            sys.exit(0)
    sys.exit(1)
finally:
    dump.kill()'
}
# Waited for with the builtin, which a TERM interrupts at once.
ports "$3" >"$file.ports" &
waiter=$!
if ! wait "$waiter" || ! kill -0 "$recorder" 2>/dev/null || ! link=$(cat "$file.ports"); then
  echo "the stock recorder found no playback of $binary within $3 s"
  exit 0
fi
linked=$(stat -c %s "$file" 2>/dev/null || echo 0)
# shellcheck disable=SC2086  # two port ids
pw-link $link >/dev/null 2>&1 || { echo "the stock recorder could not be linked to $binary's playback"; exit 0; }
"$(dirname "$0")/first_frames_at.py" "$file" $((deadline > SECONDS ? deadline - SECONDS : 1)) "$recorder" "$linked" \
  >"$file.began.part" &
waiter=$!
wait "$waiter" && mv "$file.began.part" "$file.began"
wait "$recorder"
