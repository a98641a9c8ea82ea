#!/usr/bin/env bash
# A stock recorder of one application's playback on the PulseAudio server
# the environment names: waits up to SECONDS for a sink input of APP
# (application.name), writes the wall time to FILE.began and records that
# input alone into FILE (a mono float WAV at 48 kHz) until it is killed or
# the input ends. Says so on standard output when no such input comes.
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
    date +%s.%N >"$file.began"
    exec parec --monitor-stream="$input" --format=float32le --rate=48000 --channels=1 \
      --file-format=wav "$file"
  fi
  sleep 0.1
done
echo "the stock recorder found no playback of $app within $3 s"
