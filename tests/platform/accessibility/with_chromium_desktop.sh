#!/usr/bin/env bash
# Runs one command on a desktop of its own: an X server, a session bus and
# the accessibility bus, each in a private runtime folder (runs that share
# one would share one accessibility bus). The desktop's assistive-technologies
# switch starts off; the command turns it on as a user does. Exits 77 (skipped) when the
# machine lacks what a real browser test needs.
set -euo pipefail
for tool in Xvfb dbus-run-session gdbus chromium; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

run="$(mktemp -d "${TMPDIR:-/tmp}/quorbel-desktop.XXXXXX")"
chmod 700 "$run"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
exec 3>"$run/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$run/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start:"; cat "$run/xvfb.log"; exit 1; }
  sleep 0.1
done
display="$(tr -d '[:space:]' <"$run/display")"
[ -n "$display" ] || { echo "Xvfb gave no display"; exit 1; }

# The accessibility bus launcher keeps the desktop's switch in the user's
# settings: a private configuration folder keeps a run's switch its own.
mkdir -p "$run/config"
export XDG_RUNTIME_DIR="$run" DISPLAY=":$display" XDG_CONFIG_HOME="$run/config"
export QUORBEL_DESKTOP_RUN="$run"
status=0
dbus-run-session -- bash -c '
  # Asking for its address starts the accessibility bus.
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.a11y.Bus.GetAddress >/dev/null
  exec "$@"' _ "$@" || status=$?
exit "$status"
