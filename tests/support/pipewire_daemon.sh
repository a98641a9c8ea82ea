#!/usr/bin/env bash
# A private, headless PipeWire for tests: pipewire, then wireplumber, then
# pipewire-pulse, each waited for, all inside RUN (a fresh folder). A null
# sink is the speaker and a pipe-tunnel source reading RUN/mic.fifo is the
# microphone (S16LE, 48 kHz, mono; silence when nobody writes).
#
#   pipewire_daemon.sh RUN
#
# Prints the environment a client needs as KEY=VALUE lines, then "ready",
# and keeps the daemons up until its standard input closes or it is told to
# stop; then it stops them and waits until they are really gone. A line
# "restart" on its standard input stops them all and brings them up again,
# as a package update or a user's restart would, then prints "ready" again.
# On a failed bring-up it prints "failed: <why>" and exits 1.
set -u

run=${1:?usage: pipewire_daemon.sh RUN}
mkdir -p "$run" || { echo "failed: cannot create $run"; exit 1; }
run=$(cd "$run" && pwd)

export XDG_RUNTIME_DIR="$run/xdg"
export PIPEWIRE_RUNTIME_DIR="$run/xdg"
export PULSE_RUNTIME_PATH="$run/xdg/pulse"
export PULSE_SERVER="unix:$run/xdg/pulse/native"
export XDG_CONFIG_HOME="$run/config"
export XDG_STATE_HOME="$run/state"
export HOME="$run/home"
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH" "$XDG_STATE_HOME" "$HOME" \
  "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" \
  "$XDG_CONFIG_HOME/wireplumber/main.lua.d" \
  "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
chmod 0700 "$XDG_RUNTIME_DIR"

fifo="$run/mic.fifo"
[ -p "$fifo" ] || mkfifo "$fifo"

# The quantum is pinned: a client that joins asking for another latency
# would otherwise change it and leave a gap of silence in every capture.
cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/50-test-world.conf" <<EOF
context.properties = {
  default.clock.rate = 48000
  default.clock.allowed-rates = [ 48000 ]
  default.clock.quantum = 1024
  default.clock.min-quantum = 1024
  default.clock.max-quantum = 1024
  support.dbus = false
}
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "test-speaker"
      node.description = "Test speaker"
      media.class = "Audio/Sink"
      audio.position = [ FL FR ]
      audio.rate = 48000
      monitor.channel-volumes = true
    }
  }
]
context.modules = [
  { name = libpipewire-module-pipe-tunnel
    args = {
      tunnel.mode = source
      pipe.filename = "$fifo"
      audio.format = S16LE
      audio.rate = 48000
      audio.channels = 1
      audio.position = [ MONO ]
      stream.props = {
        node.name = "test-microphone"
        node.description = "Test microphone"
        media.class = "Audio/Source"
      }
    }
  }
]
EOF

# Without a session bus, device reservation, the portal, ALSA and BlueZ
# would make wireplumber exit.
cat >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/60-headless.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
EOF
cat >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/60-headless.lua" <<'EOF'
bluez_monitor.enabled = false
EOF

pids=()

alive() {
  # A stopped daemon may linger as a zombie for a moment: only a process
  # that is not one counts.
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_all() {
  trap - EXIT INT TERM HUP
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null
  done
  for ((i = 0; i < 50; i++)); do
    local left=0
    for pid in "${pids[@]}"; do alive "$pid" && left=1; done
    [ $left -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
trap 'stop_all' EXIT
trap 'exit 0' INT TERM HUP

fail() {
  echo "failed: $1"
  for log in "$run"/*.log; do
    [ -f "$log" ] && sed 's/^/  /' "$log" | tail -n 5 >&2
  done
  exit 1
}

# Waits up to 10 s for a condition while the daemon that should bring it
# about is still alive.
wait_for() {
  local pid=$1 what=$2
  shift 2
  local i
  for ((i = 0; i < 200; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    alive "$pid" || fail "$what exited"
    sleep 0.05
  done
  fail "$what did not answer"
}

command -v pipewire >/dev/null || fail "pipewire is not installed"
command -v wireplumber >/dev/null || fail "wireplumber is not installed"
command -v pipewire-pulse >/dev/null || fail "pipewire-pulse is not installed"

sink_is_default() { pw-metadata -n default 0 default.audio.sink | grep -q test-speaker; }

bring_up() {
  pids=()
  # A daemon that stopped may leave its socket file behind; the new one
  # makes its own, and is waited for by it.
  rm -f "$XDG_RUNTIME_DIR/pipewire-0" "$XDG_RUNTIME_DIR/pipewire-0.lock"
  pipewire >>"$run/pipewire.log" 2>&1 </dev/null &
  pids+=($!)
  wait_for "${pids[0]}" pipewire test -S "$XDG_RUNTIME_DIR/pipewire-0"

  wireplumber >>"$run/wireplumber.log" 2>&1 </dev/null &
  pids+=($!)
  wait_for "${pids[1]}" wireplumber sink_is_default

  pipewire-pulse >>"$run/pipewire-pulse.log" 2>&1 </dev/null &
  pids+=($!)
  wait_for "${pids[2]}" pipewire-pulse pactl info
}

bring_up
for name in XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR PULSE_RUNTIME_PATH PULSE_SERVER \
            XDG_CONFIG_HOME XDG_STATE_HOME; do
  echo "$name=${!name}"
done
echo "QUORBEL_TEST_MIC_FIFO=$fifo"
echo "QUORBEL_TEST_DAEMON_PIDS=${pids[*]}"
echo ready

# Up until the test lets go of our standard input.
while read -r line; do
  if [ "$line" = restart ]; then
    stop_all
    trap 'stop_all' EXIT
    trap 'exit 0' INT TERM HUP
    bring_up
    echo "QUORBEL_TEST_DAEMON_PIDS=${pids[*]}"
    echo ready
  fi
done
exit 0
