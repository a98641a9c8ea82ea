#!/usr/bin/env bash
# A stock recorder of one program's playback on the PipeWire daemon the
# environment names: waits up to SECONDS for the playback stream of the
# process PID, links pw-record to its first output port and records it
# into FILE (a mono float WAV at 48 kHz) until it is killed or the daemon
# goes. FILE.began gets the wall time its first frames reached the file
# (tests/support/first_frames_at.py). Says so on standard output when no
# such stream comes.
#   pw_stock_recorder.sh PID FILE SECONDS
set -u
pid=$1
file=$2
deadline=$((SECONDS + $3))
name=purity-stock-$$
pw-record --target 0 -P "{ node.name = $name }" --rate 48000 --channels 1 --format f32 "$file" &
recorder=$!
waiter=
trap 'kill "$recorder" $waiter 2>/dev/null; wait "$recorder" 2>/dev/null; exit 0' TERM INT EXIT
# "APP_PORT RECORDER_PORT" once both are there: the output port of the
# playback node that PID's client made, and our recorder's input.
ports() {
  pw-dump 2>/dev/null | PID=$pid NAME=$name python3 -c '
import json, os, sys
graph = json.load(sys.stdin)
props = lambda o: (o.get("info") or {}).get("props") or {}
clients = {o["id"] for o in graph if o.get("type", "").endswith(":Client")
           and str(props(o).get("pipewire.sec.pid")) == os.environ["PID"]}
plays = {o["id"] for o in graph if o.get("type", "").endswith(":Node")
         and props(o).get("client.id") in clients and props(o).get("media.class") == "Stream/Output/Audio"}
ours = {o["id"] for o in graph if o.get("type", "").endswith(":Node")
        and props(o).get("node.name") == os.environ["NAME"]}
def port(nodes, direction):
    found = sorted((props(o).get("port.name", ""), o["id"]) for o in graph
                   if o.get("type", "").endswith(":Port") and props(o).get("node.id") in nodes
                   and (o.get("info") or {}).get("direction") == direction)
    return found[0][1] if found else None
app, rec = port(plays, "output"), port(ours, "input")
if app is None or rec is None:
    sys.exit(1)
print(app, rec)'
}
until link=$(ports); do
  if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$recorder" 2>/dev/null; then
    echo "the stock recorder found no playback of process $pid within $3 s"
    exit 0
  fi
  sleep 0.1
done
linked=$(stat -c %s "$file" 2>/dev/null || echo 0)
# shellcheck disable=SC2086  # two port ids
pw-link $link >/dev/null 2>&1 || { echo "the stock recorder could not be linked to process $pid's playback"; exit 0; }
# Waited for with the builtin, which a TERM interrupts at once.
"$(dirname "$0")/first_frames_at.py" "$file" $((deadline > SECONDS ? deadline - SECONDS : 1)) "$recorder" "$linked" \
  >"$file.began.part" &
waiter=$!
wait "$waiter" && mv "$file.began.part" "$file.began"
wait "$recorder"
