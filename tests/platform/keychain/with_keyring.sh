#!/bin/sh
# Runs a command inside a private session bus with a freshly unlocked keyring
# daemon, so the Secret Service tests need nothing started beforehand and
# never touch the user's own keyring. The daemon ends with the bus.
set -u
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "with_keyring: dbus-run-session and gnome-keyring-daemon are needed (scripts/install-deps)" >&2
  exit 1
fi
home=$(mktemp -d)
mkdir -m 700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/run" QUORBEL_KEYRING_HOME="$home" \
  dbus-run-session -- sh -c '
    printf "%s" keyring-test-password |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    "$@"' sh "$@"
status=$?
rm -rf "$home"
exit $status
