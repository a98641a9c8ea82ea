#!/usr/bin/env bash
# Runs a command on a real GNOME Shell: headless, Wayland, one virtual
# monitor, with the Xwayland it starts, in folders, a session bus and a
# system bus of its own (the shell ends without a system bus). The command
# finds WAYLAND_DISPLAY, DISPLAY and DBUS_SESSION_BUS_ADDRESS set.
#
#   with_gnome_shell.sh [--appindicator] [--entry FILE] [--path DIR] COMMAND [ARGS...]
#
# --appindicator switches the AppIndicator extension (the tray host GNOME
# lacks) on from the start; --entry installs a desktop entry (and the icon
# of the same name beside it) where the shell reads its applications; --path puts DIR first on the shell's PATH
# (an entry's TryExec must find its program there).
set -u
appindicator=0
entry=
path=
while [ $# -gt 0 ]; do
  case "$1" in
    --appindicator) appindicator=1; shift ;;
    --entry) entry=$2; shift 2 ;;
    --path) path=$2; shift 2 ;;
    *) break ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d) || exit 1
mkdir -p "$home/config/glib-2.0/settings" "$home/cache" "$home/data/applications" "$home/runtime"
chmod 700 "$home/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime"
unset DISPLAY WAYLAND_DISPLAY
# Settings in a file of the test's own: no dconf daemon to share.
export GSETTINGS_BACKEND=keyfile
extensions="[]"
[ "$appindicator" = 1 ] && extensions="['ubuntu-appindicators@ubuntu.com']"
# No animations: a screenshot shows what is, not a frame of a transition.
printf '[org/gnome/shell]\nenabled-extensions=%s\nwelcome-dialog-last-shown-version=%s\n[org/gnome/desktop/interface]\nenable-animations=false\n' \
  "$extensions" "'999'" >"$home/config/glib-2.0/settings/keyfile"
if [ -n "$entry" ]; then
  cp "$entry" "$home/data/applications/"
  # Its icon beside it, where a package installs it.
  icon="${entry%.desktop}.svg"
  if [ -f "$icon" ]; then
    mkdir -p "$home/data/icons/hicolor/scalable/apps"
    cp "$icon" "$home/data/icons/hicolor/scalable/apps/"
  fi
fi
[ -n "$path" ] && export PATH="$path:$PATH"
export NO_AT_BRIDGE=1 GTK_A11Y=none

system=$(dbus-daemon --config-file="$here/system_bus.conf" --fork --print-address=1 --print-pid=1) || exit 1
export DBUS_SYSTEM_BUS_ADDRESS=$(echo "$system" | sed -n 1p)
system_pid=$(echo "$system" | sed -n 2p)

dbus-run-session -- bash -c '
  gnome-shell --headless --wayland --virtual-monitor 1280x800 >"$HOME/shell.log" 2>&1 &
  shell=$!
  # One deadline for the whole start: the shell on the bus, then Xwayland.
  deadline=$((SECONDS + 40))
  while [ "$SECONDS" -lt "$deadline" ]; do
    kill -0 "$shell" 2>/dev/null || break
    gdbus call --session --timeout 2 -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.NameHasOwner org.gnome.Shell 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  # Xwayland is the shell'"'"'s child: its display is on its command line.
  display=
  auth=
  while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$shell" 2>/dev/null; do
    for child in $(cat /proc/$shell/task/*/children 2>/dev/null); do
      case "$(tr "\0" " " </proc/$child/cmdline 2>/dev/null)" in
        *Xwayland\ :*)
          display=$(tr "\0" "\n" </proc/$child/cmdline | sed -n 2p)
          auth=$(tr "\0" "\n" </proc/$child/cmdline | sed -n "/^-auth$/{n;p}") ;;
      esac
    done
    [ -n "$display" ] && [ -S "$XDG_RUNTIME_DIR/wayland-0" ] && break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    echo "with_gnome_shell: the shell did not come up" >&2
    tail -n 30 "$HOME/shell.log" >&2
    kill "$shell" 2>/dev/null
    exit 1
  fi
  export DISPLAY="$display" XAUTHORITY="$auth" WAYLAND_DISPLAY=wayland-0
  "$@"
  status=$?
  kill "$shell" 2>/dev/null
  wait "$shell" 2>/dev/null
  exit "$status"
' with_gnome_shell "$@"
status=$?
kill "$system_pid" 2>/dev/null
rm -rf "$home"
exit "$status"
