#!/usr/bin/env bash
# The installed program on its own: installed into a temporary prefix, that
# prefix moved elsewhere, and then, with the source and build trees hidden
# (an empty file system mounted over them in a mount namespace of our own)
# and a working folder outside both, one diagnostic mode and the demo world
# to a delivered recording. The program finds its info file under the
# prefix (the dev server's addresses are put there), its desktop entry and
# icon through the desktop's data folders, and leaves the login item
# pointing at itself.
#
#   tests/install/installed_run.sh BUILD_DIR SOURCE_DIR [SECONDS]
set -euo pipefail
build=$1
source=$2
limit=${3:-120}

if [ -z "${QUORBEL_HIDDEN_TREES:-}" ]; then
  build=$(cd "$build" && pwd -P)
  source=$(cd "$source" && pwd -P)
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-installed.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  cmake --install "$build" --prefix "$tmp/first" >"$tmp/install.log"
  mkdir -p "$tmp/moved"
  mv "$tmp/first" "$tmp/moved/prefix"
  # What the demo needs beside the program, taken out of the trees.
  mkdir -p "$tmp/demo/tools/devserver"
  cp "$build/tools/devserver/quorbel-devserver" "$tmp/demo/tools/devserver/"
  cp "$source/scripts/demo" "$source/scripts/session-bus" "$source/data/audio/demo_call.json" "$source/tests/install/installed_run.sh" "$tmp/demo/"
  hidden=("$source")
  case "$build/" in "$source"/*) ;; *) hidden+=("$build") ;; esac
  status=0
  QUORBEL_HIDDEN_TREES=1 TMP_ROOT="$tmp" unshare -rm -- bash -c '
      set -e
      for tree in "${@:4}"; do mount -t tmpfs -o ro,size=1m quorbel-hidden "$tree"; done
      exec "$TMP_ROOT/demo/installed_run.sh" "$1" "$2" "$3"' \
    unshare "$build" "$source" "$limit" "${hidden[@]}" || status=$?
  exit $status
fi

tmp=$TMP_ROOT
prefix=$tmp/moved/prefix
cd "$tmp"
for tree in "$build" "$source"; do
  if [ -n "$(ls -A "$tree" 2>/dev/null)" ]; then echo "installed_run: $tree is not hidden" >&2; exit 1; fi
done
export PATH="$prefix/bin:/usr/local/bin:/usr/bin:/bin"
[ "$(command -v quorbel)" = "$prefix/bin/quorbel" ] || { echo "installed_run: quorbel is not found on the PATH" >&2; exit 1; }

# One diagnostic mode, in a throwaway home.
mkdir -m 700 -p "$tmp/mode/run"
mode_status=0
HOME="$tmp/mode" XDG_DATA_HOME="$tmp/mode/data" XDG_CONFIG_HOME="$tmp/mode/config" \
  XDG_STATE_HOME="$tmp/mode/state" XDG_CACHE_HOME="$tmp/mode/cache" XDG_RUNTIME_DIR="$tmp/mode/run" \
  XDG_DATA_DIRS="$prefix/share:/usr/share" ASAN_OPTIONS=detect_leaks=0 \
  timeout 60 quorbel iconcheck >"$tmp/mode.log" 2>&1 || mode_status=$?
if [ "$mode_status" != 0 ]; then
  echo "installed_run: \"quorbel iconcheck\" ended with status $mode_status:" >&2
  tail -n 30 "$tmp/mode.log" >&2
  exit 1
fi
echo "installed_run: \"quorbel iconcheck\" passed"

# The demo world, delivered, by the installed program.
QUORBEL_DEMO_PREFIX="$prefix" "$tmp/demo/demo" "$tmp/demo" "$tmp/demo/demo_call.json" "$limit"
