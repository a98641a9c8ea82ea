#!/usr/bin/env bash
# A private, headless PulseAudio server for end-to-end tests, inside RUN (a
# fresh folder), speaking as tests/support/pipewire_daemon.sh does: a null
# sink "test-speaker" is the speaker and a pipe source reading RUN/mic.fifo
# is the microphone "test-microphone" (S16LE, 48 kHz, mono), both the
# defaults; no PipeWire daemon can be found from its environment.
#
#   pulse_daemon.sh RUN
#
# Prints the environment a client needs as KEY=VALUE lines, then "ready",
# and keeps the server up until its standard input closes; a line "restart"
# stops it and brings it up again, then prints "ready" again. On a failed
# bring-up it prints "failed: <why>" and exits 1.
set -u

run=${1:?usage: pulse_daemon.sh RUN}
mkdir -p "$run" || { echo "failed: cannot create $run"; exit 1; }
run=$(cd "$run" && pwd)
command -v pulseaudio >/dev/null || { echo "failed: pulseaudio is not installed"; exit 1; }

mkdir -p "$run/xdg" "$run/home" "$run/config" "$run/state" "$run/no-pipewire"
chmod 0700 "$run/xdg"
# The pipe source makes its FIFO itself, and takes it away again.
fifo=$run/mic.fifo
export PULSE_SERVER="unix:$run/xdg/native" PULSE_RUNTIME_PATH="$run/xdg/pulse"
export PIPEWIRE_RUNTIME_DIR="$run/no-pipewire"
cat >"$run/server.pa" <<PA
load-module module-native-protocol-unix socket=$run/xdg/native auth-anonymous=1
load-module module-null-sink sink_name=test-speaker rate=48000 channels=2
load-module module-pipe-source source_name=test-microphone file=$fifo format=s16le rate=48000 channels=1
set-default-sink test-speaker
set-default-source test-microphone
PA

pid=
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
stop_server() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
}
trap 'stop_server' EXIT
trap 'exit 0' INT TERM HUP

bring_up() {
  rm -f "$run/xdg/native" "$fifo"
  HOME="$run/home" XDG_RUNTIME_DIR="$run/xdg" XDG_CONFIG_HOME="$run/config" \
    XDG_STATE_HOME="$run/state" DBUS_SESSION_BUS_ADDRESS= \
    pulseaudio -n -F "$run/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no >>"$run/pulseaudio.log" 2>&1 </dev/null &
  pid=$!
  # A deadline in seconds: on a loaded machine each pactl takes a while.
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    pactl list short sources 2>/dev/null | grep -q test-microphone && return 0
    alive "$pid" || { echo "failed: pulseaudio ended at its start"; tail -n 5 "$run/pulseaudio.log" >&2; exit 1; }
    sleep 0.05
  done
  echo "failed: pulseaudio did not answer within 30 s"
  tail -n 5 "$run/pulseaudio.log" >&2
  exit 1
}

bring_up
for name in PULSE_SERVER PULSE_RUNTIME_PATH PIPEWIRE_RUNTIME_DIR; do echo "$name=${!name}"; done
echo "QUORBEL_TEST_MIC_FIFO=$fifo"
echo "QUORBEL_TEST_DAEMON_PIDS=$pid"
echo ready

while read -r line; do
  if [ "$line" = restart ]; then
    stop_server
    bring_up
    echo "QUORBEL_TEST_DAEMON_PIDS=$pid"
    echo ready
  fi
done
exit 0
