#!/usr/bin/env bash
# A stock recorder of one application's playback on the PulseAudio server
# the environment names: waits up to SECONDS for a sink input of APP
# (application.name) and records that input alone into FILE (a mono float
# WAV at 48 kHz) until it is killed or the input ends. FILE.began gets the
# wall time its first frames reached the file: on a loaded machine the
# recorder may take a second or more to start after the input is found,
# and a time taken before that would lay its phrases a phrase away from
# ours. Says so on standard output when no such input comes.
#   pulse_stock_recorder.sh APP FILE SECONDS
set -u
app=$1
file=$2
deadline=$((SECONDS + $3))
while [ "$SECONDS" -lt "$deadline" ]; do
  input=$(pactl list sink-inputs 2>/dev/null | APP=$app awk '
    /^Sink Input #/ { sub("#", "", $3); n = $3 }
    $0 ~ "application.name = \"" ENVIRON["APP"] "\"" { print n; exit }')
  if [ -n "$input" ]; then
    # Frames handed over every 20 ms: the file grows as they come.
    parec --monitor-stream="$input" --latency-msec=20 --format=float32le --rate=48000 --channels=1 \
      --file-format=wav "$file" &
    recorder=$!
    # Waited for with the builtin, which a TERM interrupts at once.
    "$(dirname "$0")/first_frames_at.py" "$file" "$3" "$recorder" >"$file.began.part" &
    waiter=$!
    trap 'kill "$recorder" "$waiter" 2>/dev/null; wait "$recorder"; exit 0' TERM INT
    wait "$waiter" && mv "$file.began.part" "$file.began"
    wait "$recorder"
    exit 0
  fi
  sleep 0.1
done
echo "the stock recorder found no playback of $app within $3 s"
