#!/usr/bin/env bash
# End to end on real audio: quorbel with no simulated world on a private
# headless PipeWire, signed in to the local dev server (scripts/demo does the
# signing in, the run and the checks). A call application the catalogue
# knows (our call program under Zoom's name, with a desktop entry) holds the
# microphone for about 20 s (a call must last 15 s to be kept), talking in
# turns with what is fed into the microphone, while another program plays
# 1 kHz. The call must be detected, recorded, judged worth keeping and
# delivered, and the delivered object must carry the microphone's 300 Hz on
# the left, the call's 440 Hz on the right and no 1 kHz.
#
# With "restart", PipeWire restarts in the middle of each of two calls (as a
# package update would), the call application returning at once in the
# first and 6 s after the daemon in the second, and once more between the
# calls. Each call must be delivered with both sides over the whole
# recording, which must hold all the call's sound on either daemon: quorbel
# is back on the new daemon the moment it listens, so no more is missing
# than the moments detection and following the returned application take.
#
# With "late", PipeWire comes up about ten seconds after quorbel (a login
# where the application's autostart wins the race) and the call begins as
# soon as it is up: quorbel must say it found no audio server, take PipeWire
# the moment it answers, and record the whole call.
#
#   quorbel_on_pipewire.sh SOURCE_DIR BUILD_DIR [restart|late]
#
# Exits 77 (skipped) only when no PipeWire daemon can start here.
set -u
src=$1
bin=$2
mode=${3:-call}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-pipewire.XXXXXX")

if [ "$mode" = late ]; then
  for daemon_program in pipewire wireplumber pipewire-pulse; do
    command -v "$daemon_program" >/dev/null ||
      { echo "skip: no PipeWire daemon could start here: $daemon_program is not installed"; exit 77; }
  done
  # The daemon comes up later, where the daemon script puts it; the
  # application finds it through these.
  export PIPEWIRE_RUNTIME_DIR="$work/pipewire/xdg"
  export PULSE_SERVER="unix:$work/pipewire/xdg/pulse/native"
  # Ten seconds after quorbel started (the demo's own start, slowed by a
  # busy machine, must not eat into them).
  coproc daemon {
    deadline=$((SECONDS + 120))
    until [ -e "$work/quorbel-started" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
    sleep 10
    exec bash "$src/tests/support/pipewire_daemon.sh" "$work/pipewire"
  }
else
  coproc daemon { exec bash "$src/tests/support/pipewire_daemon.sh" "$work/pipewire"; }
fi
# Copies of the coprocess's ends that the callers' subshell inherits too.
exec {daemon_out}<&"${daemon[0]}" {daemon_in}>&"${daemon[1]}"
# Reads the daemon script's lines up to "ready", taking its environment;
# `failure` says why when it does not come.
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
  failure="the PipeWire daemon script ended without an answer"
  return 1
}
if [ "$mode" != late ] && ! await_daemon; then
  echo "skip: no PipeWire daemon could start here: $failure"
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
cp "$bin/tests/support/pw_tone" "$work/bin/zoom"
printf '[Desktop Entry]\nType=Application\nName=Zoom\nExec=%s %%U\n' "$work/bin/zoom" \
  >"$work/share/applications/zoom.desktop"
export XDG_DATA_DIRS="$work/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"

server_file=$work/server
delivered() { "$src/tests/support/dev_server_check.sh" "$server_file" delivered "$1"; }

# The callers run beside quorbel; their subshell stops every program it
# started whatever happens.
expected=$work/expected
(
  kids=()
  trap 'kill "${kids[@]}" 2>/dev/null; wait' EXIT
  trap 'exit 0' TERM
  stop_kids() {
    kill "${kids[@]}" 2>/dev/null
    wait "${kids[@]}" 2>/dev/null
    kids=()
  }
  # The user's side of the desk: the microphone, and another program
  # playing 1 kHz.
  desk() {
    "$bin/tests/support/pw_tone" play 1000 &
    kids+=($!)
    "$bin/tests/support/mic_fifo_feed" 300 "$QUORBEL_TEST_MIC_FIFO" talk &
    kids+=($!)
  }
  call_app() {
    "$work/bin/zoom" call 440 talk &
    kids+=($!)
  }
  now() { date +%s.%N; }
  # Writes the seconds the call application's sound ran to $expected.
  # Beside it a stock recorder of the call application's playback, into
  # stock-far-1.wav (see stock_far below).
  call() {
    local start
    stock_far "$work/stock-far-1.wav"
    desk
    stock_ready "$work/stock-far-1.wav"
    call_app
    start=$(now)
    sleep 20
    stop_kids
    python3 -c "print(f'{$(now) - $start:.1f}')" >>"$expected"
  }
  # A call of 8 s, then PipeWire restarts under it (the call's programs lose
  # their connections with it, and connect again as a desktop's do once it
  # is back: the microphone and the player at once, the call application
  # AWAY seconds later), then 12 s more. Writes the seconds the call
  # application's sound ran on a daemon to $expected.
  # Beside each stretch of the call a stock recorder of the call
  # application's playback (tests/support/pw_stock_recorder.sh), into
  # stock-far-N-before.wav and stock-far-N-after.wav: a far-side phrase
  # the application itself played rough is rough there too (on a loaded
  # machine its cycles come late, and the speakers play silence for them),
  # and scripts/demo lets it pass only then. One recording cannot take
  # both stretches: it keeps less of the time between the daemons than
  # ours, and no one offset lays its phrases on ours.
  # Each is ready before the call application of its stretch starts,
  # but for the stretch after a restart (below).
  stock_far() {  # FILE
    "$src/tests/support/pw_stock_recorder.sh" zoom "$1" 30 &
    kids+=($!)
  }
  stock_ready() {  # FILE
    within 15 test -e "$1.ready" || echo "callers: the stock recorder of $1 was not ready within 15 s"
  }
  call_through_restart() {  # AWAY NUMBER
    local away=$1 start cut up back end
    stock_far "$work/stock-far-$2-before.wav"
    desk
    stock_ready "$work/stock-far-$2-before.wav"
    call_app
    start=$(now)
    sleep 8
    cut=$(now)
    echo "callers: PipeWire restarts mid-call; the call application returns ${away} s after it"
    echo restart >&"$daemon_in"
    await_daemon || { echo "callers: PipeWire did not come back: $failure"; exit 0; }
    up=$(now)
    stop_kids
    # The call application comes back AWAY seconds after the desk, ready
    # or not: waiting for the stock recorder here (1.5 to 3 s under load)
    # would turn a return at once into a return seconds later.
    stock_far "$work/stock-far-$2-after.wav"
    desk
    sleep "$away"
    back=$(now)
    call_app
    sleep 12
    end=$(now)
    stop_kids
    python3 -c "print(f'{($cut - $start) + ($end - $back):.1f}')" >>"$expected"
    echo "callers: daemon back $(python3 -c "print(f'{$up - $cut:.1f}')") s after it went, the call application $(python3 -c "print(f'{$back - $up:.1f}')") s after that"
  }
  # The call starts once quorbel listens to the daemon and is ready to
  # record (the rest of its start, the stored account read, took 14 s more
  # on two loaded cores): a start slowed by a busy machine must not eat
  # into the call. Each wait ends at a deadline in seconds and says so.
  . "$src/tests/support/within.sh"
  quorbel_connected() { pw-cli ls Client 2>/dev/null | grep -q '"Quorbel"'; }
  if [ "$mode" = late ]; then
    # As at a login, the call does not wait for quorbel: whatever quorbel
    # takes to find the server is missing from the recording.
    await_daemon || { echo "callers: PipeWire did not come up: $failure"; exit 0; }
    echo "callers: PipeWire is up, after quorbel; the call begins"
    call
    exit 0
  fi
  within 120 quorbel_connected || echo "callers: quorbel did not connect to PipeWire within 120 s"
  within 60 "$src/tests/support/dev_server_check.sh" "$server_file" ready ||
    echo "callers: quorbel was not ready to record within 60 s"
  sleep 1
  if [ "$mode" != restart ]; then
    call
    exit 0
  fi
  call_through_restart 0 1
  within 120 delivered 1 || { echo "callers: the first call was not delivered within 120 s"; exit 0; }
  echo "callers: the first call was delivered; PipeWire restarts between calls"
  echo restart >&"$daemon_in"
  await_daemon || { echo "callers: PipeWire did not come back: $failure"; exit 0; }
  # The second call once quorbel is back on the new daemon.
  within 30 quorbel_connected || echo "callers: quorbel did not connect to the restarted PipeWire within 30 s"
  call_through_restart 6 2
) &
callers=$!

# What detection at the call's start and the following of the returned
# application take, measured at 1.4 to 1.7 s on a loaded machine; a
# reconnect that waits out its pause after the server is back loses more.
whole_short=2.5
if [ "$mode" = restart ]; then
  export QUORBEL_DEMO_CALLS=2 QUORBEL_DEMO_WHOLE_CALLS=$expected QUORBEL_DEMO_WHOLE_SHORT=$whole_short
  # The far side judged beside the stock recordings of both stretches: at
  # a load of 12 it measured -22.7 dB on the last phrase of the second
  # call, its rhythm shifted there as the microphone's was (the call
  # application's own cycles late: the speakers play silence for them and
  # the rest late, and so does the file).
  stocks=
  for n in 1 2; do
    stocks+="$n:right:$work/stock-far-$n-before.wav $n:right:after-join:$work/stock-far-$n-after.wav "
  done
  export QUORBEL_DEMO_PURITY_STOCK=$stocks
  # Each call's recording joins what it heard on the daemon before the
  # restart in it to what it heard on the one after.
  export QUORBEL_DEMO_PURITY_JOINS="1:1 2:1"
  limit=300
else
  # A far-side phrase is excused only where the stock recording beside
  # the call has it rough too: in a late start the first phrases are
  # played while PipeWire and quorbel still take their share of the
  # cores, and the call application's cycles come late.
  export QUORBEL_DEMO_PURITY_STOCK="1:right:$work/stock-far-1.wav"
  limit=150
fi
# An empty world name: the application chooses the audio server at start.
if [ "$mode" != late ]; then
  QUORBEL_DEMO_SERVER_FILE=$server_file QUORBEL_DEMO_TONES="300 440 1000" \
    "$src/scripts/demo" "$bin" "" "$limit"
  exit
fi
# Late: the demo's checks, and its log lines on the audio server: none at
# start, then PipeWire.
QUORBEL_DEMO_SERVER_FILE=$server_file QUORBEL_DEMO_TONES="300 440 1000" \
  QUORBEL_DEMO_WHOLE_CALLS=$expected QUORBEL_DEMO_WHOLE_SHORT=$whole_short \
  "$src/scripts/demo" "$bin" "" 150 |
  while IFS= read -r line; do
    printf '%s\n' "$line" | tee -a "$work/demo.out"
    case $line in "run: quorbel started"*) : >"$work/quorbel-started" ;; esac
  done
status=${PIPESTATUS[0]}
grep -q 'звук: no audio server answered yet' "$work/demo.out" ||
  { echo "late: quorbel did not start before PipeWire"; status=1; }
grep -q 'звук: ответил PipeWire' "$work/demo.out" ||
  { echo "late: quorbel never took PipeWire"; status=1; }
exit $status
