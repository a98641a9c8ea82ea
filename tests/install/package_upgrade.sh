#!/usr/bin/env bash
# A user's update, on this machine's own package database (root): an older
# package installed and run by a user who signed in, recorded and chose
# settings; then the newer package installed over it. The newer version must
# be what is installed and what runs, with the user's recordings, settings
# and sign-in as they were, and the login entry kept under its current name.
# Then the package is removed, and the user's files still stay.
# Not part of the suite: it installs packages on the machine it runs on.
#
#   tests/install/package_upgrade.sh OLDER.deb NEWER.deb
set -euo pipefail
older=$(realpath "$1")
newer=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${QUORBEL_RUN_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "package_upgrade: installs packages, so runs as root" >&2; exit 2; }
  if dpkg-query -W -f='${Status}' quorbel 2>/dev/null | grep -q 'ok installed'; then
    echo "package_upgrade: quorbel is installed already; remove it first" >&2
    exit 2
  fi
  home=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-upgrade.XXXXXX")
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 "$home/run"
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
    QUORBEL_RUN_INSIDE=1 QUORBEL_RUN_HOME="$home" \
    "$here/../../scripts/session-bus" "$home" "$0" "$older" "$newer"
  exit
fi

home=$QUORBEL_RUN_HOME
failed=0
fail() { echo "package_upgrade: $*" >&2; failed=1; }
install_deb() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-remove "$1" \
    >"$home/apt.log" 2>&1 || { cat "$home/apt.log" >&2; exit 1; }
}
deb_version() { dpkg-deb --field "$1" Version; }
printf '%s' "$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')" |
  gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
keep() {
  secret-tool store --label="Quorbel $1" xdg:schema com.quorbel.desktop.GenericPassword \
    service com.quorbel.desktop account "$1"
}
kept() { secret-tool lookup service com.quorbel.desktop account "$1"; }

# The tray application for a few seconds on the demo's simulated world with
# no call in it, as a login starts it, then asked to quit; what it ran as is
# kept in NAME.exe.
world=$home/world.json
python3 -c 'import json, sys; w = json.load(open(sys.argv[1])); w["timeline"] = []; json.dump(w, open(sys.argv[2], "w"))' \
  "$here/../../data/audio/demo_call.json" "$world"
run_app() {
  QUORBEL_SIM_WORLD="$world" QT_QPA_PLATFORM=offscreen /usr/bin/quorbel >"$home/$1.log" 2>&1 &
  local pid=$!
  sleep 4
  readlink "/proc/$pid/exe" >"$home/$1.exe" || true
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
}

install_deb "$older"
[ "$(dpkg-query -W -f='${Version}' quorbel)" = "$(deb_version "$older")" ] || fail "the older package is not installed"

# The user's state under the older version: a sign-in, a recording waiting
# and one delivered, a setting of their own, and the login entry it wrote.
printf 'refresh-token-of-the-user' | keep refresh
printf 'user@quorbel.example' | keep email
mkdir -p "$home/config/quorbel" "$home/data/quorbel/recordings/uploaded"
printf '{"showMenubarIcon": false, "deleteAfterUpload": false}\n' >"$home/config/quorbel/defaults.json"
head -c 4096 /dev/urandom >"$home/data/quorbel/recordings/uploaded/2026-12-01 10-00-00.m4a"
run_app older
[ -e "$home/config/autostart/quorbel.desktop" ] || [ -e "$home/config/autostart/com.quorbel.desktop.desktop" ] ||
  fail "the older program wrote no login entry"
fingerprint() {
  (cd "$home" && find data/quorbel/recordings -type f -print0 | sort -z | xargs -0 -r sha256sum
   grep -o '"deleteAfterUpload": *[a-z]*' config/quorbel/defaults.json
   kept refresh; echo; kept email; echo)
}
before=$(fingerprint)

install_deb "$newer"
want=$(deb_version "$newer")
[ "$(dpkg-query -W -f='${Version}' quorbel)" = "$want" ] || fail "the newer package did not replace the older"
said=$(/usr/bin/quorbel --version)
[ "$said" = "quorbel ${want%-*}" ] || fail "the installed program says \"$said\", not \"quorbel ${want%-*}\""
run_app newer
[ "$(cat "$home/newer.exe")" = /usr/bin/quorbel ] || fail "the newer program did not run: $(cat "$home/newer.exe")"
after=$(fingerprint)
[ "$before" = "$after" ] || { fail "the user's files or sign-in changed:"; diff <(echo "$before") <(echo "$after") >&2 || true; }
[ -e "$home/config/autostart/com.quorbel.desktop.desktop" ] || fail "the login entry is not under the application id"
[ ! -e "$home/config/autostart/quorbel.desktop" ] || fail "the older login entry is still there beside the new one"

DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -q quorbel >"$home/apt.log" 2>&1 ||
  { cat "$home/apt.log" >&2; exit 1; }
[ ! -e /usr/bin/quorbel ] || fail "removing the package left /usr/bin/quorbel"
[ "$(fingerprint)" = "$before" ] || fail "removing the package touched the user's files or sign-in"

if [ "$failed" = 0 ]; then
  echo "package_upgrade: $(deb_version "$older") -> $want: the newer program runs, the user's files, settings and sign-in are as they were"
fi
exit "$failed"
