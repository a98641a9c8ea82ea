#!/usr/bin/env bash
# Runs a command against a private, headless X server. Xvfb chooses a free
# display number itself and writes it once it accepts clients, so tests run
# in parallel never race for the same number. It does not reset when its
# last client leaves, so one test's exit never fails the next one's connect.
#
#   with_xvfb.sh COMMAND [ARGS...]
set -u
tmp=$(mktemp -d) || exit 1
Xvfb -displayfd 5 -nolisten tcp -noreset -screen 0 1280x1024x24 5>"$tmp/display" 2>"$tmp/log" &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$tmp/display" ]; then
  echo "with_xvfb: the X server did not start" >&2
  cat "$tmp/log" >&2
  kill "$xvfb" 2>/dev/null
  rm -rf "$tmp"
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")"
"$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$tmp"
exit "$status"
