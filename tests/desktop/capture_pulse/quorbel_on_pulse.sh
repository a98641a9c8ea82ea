#!/usr/bin/env bash
# End to end on a PulseAudio desktop: quorbel with no simulated world and no
# PipeWire to find, on a private headless pulseaudio
# (tests/support/pulse_daemon.sh), signed in to the local dev server
# (scripts/demo does the signing in, the run and the checks). A call
# application the catalogue knows (our two-connection PulseAudio call
# program under Zoom's name, with a desktop entry) holds the microphone for
# about 20 s, talking in turns with what is fed into the microphone, while
# another program plays 1 kHz. The call must be detected, recorded, judged
# worth keeping and delivered, with the microphone's 300 Hz on the left, the
# call's 440 Hz on the right and no 1 kHz, each side's tone clean in every
# phrase (the call's beside a stock recorder of its stream; through a
# restart, one for each server's stream).
#
# With "restart", the server restarts 5 s into the first call (as a package
# update restarts it), the call application connecting again at once, and
# once more after that call is delivered; a second call follows in the same
# quorbel run. Each call must be delivered with both sides over the whole
# recording, which must hold all the call's sound on either server.
#
#   quorbel_on_pulse.sh SOURCE_DIR BUILD_DIR [restart]
#
# Exits 77 (skipped) only when no pulseaudio can start here.
set -u
src=$1
bin=$2
mode=${3:-call}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-pulse.XXXXXX")

coproc daemon { exec bash "$src/tests/support/pulse_daemon.sh" "$work/pulse"; }
exec {daemon_out}<&"${daemon[0]}" {daemon_in}>&"${daemon[1]}"
failure=
await_daemon() {
  local line
  while IFS= read -r line <&"$daemon_out"; do
    case $line in
      ready) return 0 ;;
      failed:*) failure=${line#failed: }; return 1 ;;
      *=*) export "${line?}" ;;
    esac
  done
  failure="the PulseAudio script ended without an answer"
  return 1
}
if ! await_daemon; then
  echo "skip: no PulseAudio server could start here: $failure"
  rm -rf "$work"
  exit 77
fi

callers=
finish() {
  [ -n "$callers" ] && kill "$callers" 2>/dev/null
  wait "$callers" 2>/dev/null
  exec {daemon_in}>&-
  [ -n "${daemon[1]:-}" ] && eval "exec ${daemon[1]}>&-"
  wait "$daemon_PID" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# A call application the catalogue knows: our call program under its name,
# found through its desktop entry.
mkdir -p "$work/bin" "$work/share/applications"
cp "$bin/tests/support/pulse_call" "$work/bin/zoom"
printf '[Desktop Entry]\nType=Application\nName=Zoom\nExec=%s %%U\n' "$work/bin/zoom" \
  >"$work/share/applications/zoom.desktop"
export XDG_DATA_DIRS="$work/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"

server_file=$work/server
delivered() { "$src/tests/support/dev_server_check.sh" "$server_file" delivered "$1"; }

expected=$work/expected
(
  kids=()
  trap 'kill "${kids[@]}" 2>/dev/null; wait' EXIT
  trap 'exit 0' TERM
  # The user's side of the desk: the microphone, and another program
  # playing 1 kHz.
  desk() {
    "$bin/tests/support/pulse_call" 1000 Player play &
    kids+=($!)
    "$bin/tests/support/mic_fifo_feed" 300 "$QUORBEL_TEST_MIC_FIFO" talk &
    kids+=($!)
  }
  call_app() {
    "$work/bin/zoom" 440 Zoom talk &
    kids+=($!)
  }
  # A stock recorder of the call application's stream beside us, into
  # FILE (FILE.began: when it took its first frame), until the hang-up:
  # what the server played of it. On a loaded machine the application's
  # own writes come late now and then, the speakers play silence for them
  # and the rest late, and a phrase is rough before anything of ours takes
  # it; scripts/demo lets such a phrase pass only where this recording has
  # it rough too. A recording that joins two servers' stretches keeps
  # less of the time between them than ours, and no one offset lays its
  # phrases on ours (measured: 1.2 s apart before and after the join): the
  # call through a restart gets one for each server.
  stock_far() {  # FILE
    "$src/tests/support/pulse_stock_recorder.sh" Zoom "$1" 30 &
    kids+=($!)
  }
  # The call app hangs up while the microphone still feeds it (a pipe
  # source nobody writes to gives nothing to read, not silence), then the
  # rest stops.
  hang_up() {
    kill "${kids[2]}" "${kids[0]}" 2>/dev/null
    wait "${kids[2]}" "${kids[0]}" 2>/dev/null
    kill "${kids[@]}" 2>/dev/null
    wait "${kids[@]}" 2>/dev/null
    kids=()
  }
  now() { date +%s.%N; }
  call() {  # NUMBER
    desk
    call_app
    stock_far "$work/stock-far-$1.wav"
    sleep 20
    hang_up
    echo 20 >>"$expected"
  }
  # A call of 5 s, then the server restarts under it (the call's programs
  # lose their connections with it and connect again at once, as a
  # desktop's do), then 15 s more: the middle of the recording, where the
  # tones are checked as in a plain call, comes from the new server. Writes
  # the seconds the call application's sound ran on a server to $expected.
  call_through_restart() {
    local start cut back end
    desk
    call_app
    stock_far "$work/stock-far-1-before.wav"
    start=$(now)
    sleep 5
    cut=$(now)
    echo "callers: PulseAudio restarts mid-call; the call application returns at once"
    echo restart >&"$daemon_in"
    await_daemon || { echo "callers: PulseAudio did not come back: $failure"; exit 0; }
    kill "${kids[@]}" 2>/dev/null
    wait "${kids[@]}" 2>/dev/null
    kids=()
    desk
    back=$(now)
    call_app
    stock_far "$work/stock-far-1-after.wav"
    sleep 15
    end=$(now)
    hang_up
    python3 -c "print(f'{($cut - $start) + ($end - $back):.1f}')" >>"$expected"
    echo "callers: server back $(python3 -c "print(f'{$back - $cut:.1f}')") s after it went"
  }
  # The call starts once quorbel listens to the server. Each wait ends at a
  # deadline in seconds (a count of tries stretches with the machine's
  # load, each try being programs of its own) and says when it runs out.
  quorbel_connected() { pactl list clients 2>/dev/null | grep -q 'application.name = "Quorbel"'; }
  . "$src/tests/support/within.sh"
  within 120 quorbel_connected || echo "callers: quorbel did not connect to PulseAudio within 120 s"
  # Connected is not yet ready to record: the rest of its start (the stored
  # account read) took 14 s more on two loaded cores.
  within 60 "$src/tests/support/dev_server_check.sh" "$server_file" ready ||
    echo "callers: quorbel was not ready to record within 60 s"
  sleep 1
  if [ "$mode" != restart ]; then
    call 1
    exit 0
  fi
  call_through_restart
  within 120 delivered 1 || { echo "callers: the first call was not delivered within 120 s"; exit 0; }
  echo "callers: the first call was delivered; PulseAudio restarts between calls"
  echo restart >&"$daemon_in"
  await_daemon || { echo "callers: PulseAudio did not come back: $failure"; exit 0; }
  within 30 quorbel_connected || echo "callers: quorbel did not connect to the restarted PulseAudio within 30 s"
  call 2
) &
callers=$!

if [ "$mode" = restart ]; then
  export QUORBEL_DEMO_PURITY_STOCK="1:right:$work/stock-far-1-before.wav 1:right:after-join:$work/stock-far-1-after.wav
    2:right:$work/stock-far-2.wav"
  # The test server's streams made on its return deliver their first frames
  # 1.5-1.8 s late; with a side's 1.7 s pause in the talk pattern next to
  # it, the splice may lack a side for up to 3.75 s.
  export QUORBEL_DEMO_CALLS=2 QUORBEL_DEMO_WHOLE_CALLS=$expected QUORBEL_DEMO_WHOLE_GAP=4.0
  # Both calls were delivered 166 s after the start on a machine loaded by
  # parallel builds and four busy loops. The delivery's deadline and the
  # run's other waits (at most 140 s together, each saying when it runs
  # out) stay inside the test's 400 s.
  limit=240
else
  export QUORBEL_DEMO_PURITY_STOCK="1:right:$work/stock-far-1.wav"
  limit=150
fi
# An empty world name: the application chooses the audio server at start.
QUORBEL_DEMO_SERVER_FILE=$server_file QUORBEL_DEMO_TONES="300 440 1000" \
  "$src/scripts/demo" "$bin" "" "$limit"
