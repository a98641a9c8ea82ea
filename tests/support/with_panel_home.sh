#!/usr/bin/env bash
# Runs a command with configuration, cache, data and runtime folders of its
# own, so that a desktop panel it starts (and the settings daemon a session
# bus started inside it activates) reads only what the test writes there.
#
#   with_panel_home.sh COMMAND [ARGS...]
set -u
home=$(mktemp -d) || exit 1
mkdir -p "$home/config" "$home/cache" "$home/data" "$home/runtime"
chmod 700 "$home/runtime"
export XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data"
export XDG_RUNTIME_DIR="$home/runtime"
# No accessibility bus for the panel's toolkit to start.
export NO_AT_BRIDGE=1 GTK_A11Y=none
"$@"
status=$?
rm -rf "$home"
exit "$status"
