#!/usr/bin/env bash
# End to end on real audio: quorbel with no simulated world on a private
# headless PipeWire, signed in to the local dev server (scripts/demo does the
# signing in, the run and the checks). A call app holds the microphone for
# about 20 s (a call must last 15 s to be kept), talking in turns with what
# is fed into the microphone; it must be detected, recorded, judged worth
# keeping and delivered.
#
#   quorbel_on_pipewire.sh SOURCE_DIR BUILD_DIR
#
# Exits 77 (skipped) only when no PipeWire daemon can start here.
set -u
src=$1
bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-pipewire.XXXXXX")

coproc daemon { exec bash "$src/tests/support/pipewire_daemon.sh" "$work/pipewire"; }
daemon_in=${daemon[1]}
up=
while IFS= read -r line <&"${daemon[0]}"; do
  case $line in
    ready) up=1; break ;;
    failed:*) echo "skip: no PipeWire daemon could start here: ${line#failed: }"; rm -rf "$work"; exit 77 ;;
    *=*) export "${line?}" ;;
  esac
done
[ -n "$up" ] || { echo "skip: the PipeWire daemon script ended without an answer"; rm -rf "$work"; exit 77; }

callers=
finish() {
  [ -n "$callers" ] && kill "$callers" 2>/dev/null
  wait "$callers" 2>/dev/null
  exec {daemon_in}>&-
  wait "$daemon_PID" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# The call starts once quorbel is up and ends after about 20 s; the callers'
# subshell stops both programs whatever happens.
(
  sleep 5
  "$bin/tests/support/mic_fifo_feed" 300 "$QUORBEL_TEST_MIC_FIFO" talk &
  feed=$!
  "$bin/tests/support/pw_tone" call 440 talk &
  call=$!
  trap 'kill $call $feed 2>/dev/null; wait' EXIT TERM
  sleep 20
) &
callers=$!

# An empty world name: the application chooses the audio server at start.
"$src/scripts/demo" "$bin" "" 150
