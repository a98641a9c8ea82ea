#!/usr/bin/env bash
# End to end: a call in a real Chromium tab, with nothing simulated but the
# server. A private headless PipeWire; an X server, a session bus and the
# accessibility bus of their own, with the desktop's assistive-technologies
# switch on before the browser starts (and no accessibility flag: quorbel's
# own reader makes the tabs appear). quorbel runs with the real backends,
# signed in to the local dev server (scripts/demo signs in, runs it and
# checks the delivery). Once it is ready, Chromium opens a catalogued call
# host served here over HTTPS; the page takes the browser's real microphone
# through pipewire-pulse (hearing 300 Hz from the test microphone) and plays
# the far side, 440 Hz, through WebAudio for 45 s; another process plays
# 1 kHz all along. The call must be detected with its site, recorded with
# both sides (300 Hz left, 440 Hz right, no 1 kHz), kept and delivered.
#
#   chromium_call_on_pipewire.sh SOURCE_DIR BUILD_DIR
#
# Exits 77 (skipped) when the machine lacks a part or no PipeWire daemon can
# start here.
set -u
src=$1
bin=$2
host=meet.jit.si
call_name=Jitsi
for tool in Xvfb dbus-run-session gdbus chromium openssl python3 ffmpeg; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed (scripts/install-deps installs it)"; exit 77; }
done

if [ -z "${QUORBEL_CALL_WORK:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-browser-call.XXXXXX")
  coproc daemon { exec bash "$src/tests/support/pipewire_daemon.sh" "$work/pipewire"; }
  daemon_in=${daemon[1]}
  up=
  while IFS= read -r line <&"${daemon[0]}"; do
    case $line in
      ready) up=1; break ;;
      failed:*) echo "skip: no PipeWire daemon could start here: ${line#failed: }"; rm -rf "$work"; exit 77 ;;
      *=*) export "${line?}" ;;
    esac
  done
  [ -n "$up" ] || { echo "skip: the PipeWire daemon script ended without an answer"; rm -rf "$work"; exit 77; }
  finish() {
    exec {daemon_in}>&-
    wait "$daemon_PID" 2>/dev/null
    rm -rf "$work"
  }
  trap finish EXIT
  # The browser takes the call host's certificate only because it is told
  # to ignore certificate errors; the name is in it all the same.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1 || { echo "no certificate could be made"; exit 1; }
  status=0
  QUORBEL_CALL_WORK=$work "$src/tests/platform/accessibility/with_chromium_desktop.sh" "$0" "$src" "$bin" ||
    status=$?
  exit $status
fi

# On the private desktop from here on.
work=$QUORBEL_CALL_WORK
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<true>" >/dev/null ||
  { echo "the accessibility switch could not be turned on"; exit 1; }

home=$work/home
mkdir -p "$home/run" && chmod 700 "$home" "$home/run"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state \
  XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run

pids=()
chromium_pid=
stop_all() {
  [ -n "$chromium_pid" ] && kill -TERM -- "-$chromium_pid" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "$chromium_pid" ] && kill -KILL -- "-$chromium_pid" 2>/dev/null
  return 0
}
trap stop_all EXIT

python3 "$src/tests/desktop/capture_pipewire/call_page_server.py" "$work/cert.pem" "$work/key.pem" 45 \
  "$work/page.port" >"$work/page.log" 2>&1 &
pids+=($!)
"$bin/tests/support/pw_tone" play 1000 &
pids+=($!)

# The browser starts once quorbel says it is ready (the dev server hears its
# "client ready" event); the callers' subshell then feeds the microphone.
(
  for _ in $(seq 1200); do
    info=$home/quorbel.info.json
    if [ -s "$info" ] && [ -s "$work/page.port" ]; then
      auth=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["QuorbelAuthBase"])' "$info")
      curl -fsS "$auth/state.json" 2>/dev/null | grep -q 'клиент готов' && break
    fi
    sleep 0.1
  done
  port=$(cat "$work/page.port")
  profile=$work/profile
  mkdir -p "$profile/Default"
  printf '{"profile":{"content_settings":{"exceptions":{"media_stream_mic":{"https://%s:443,*":{"setting":1}}}}}}\n' \
    "$host" >"$profile/Default/Preferences"
  "$bin/tests/support/mic_fifo_feed" 300 "$QUORBEL_TEST_MIC_FIFO" talk &
  feed=$!
  setsid chromium --no-sandbox --user-data-dir="$profile" --no-first-run --disable-gpu --disable-dev-shm-usage \
    --disable-background-networking --disable-component-update --disable-sync --disable-quic \
    --no-default-browser-check --password-store=basic --window-size=1200,800 \
    --host-resolver-rules="MAP $host 127.0.0.1:$port" --ignore-certificate-errors \
    --autoplay-policy=no-user-gesture-required "https://$host/QuorbelTestCall" >"$work/chromium.log" 2>&1 &
  echo $! >"$work/chromium.pid"
  trap 'kill $feed 2>/dev/null; wait $feed 2>/dev/null' EXIT TERM
  wait
) &
pids+=($!)

status=0
QUORBEL_RUN_INSIDE=1 QUORBEL_RUN_HOME=$home "$src/scripts/demo" "$bin" "" 200 || status=$?
[ -s "$work/chromium.pid" ] && chromium_pid=$(cat "$work/chromium.pid")
grep -q '^/granted' "$work/page.log" || { echo "run: the page never had the microphone"; cat "$work/page.log"; status=1; }

python3 - "$home" "$host" "$call_name" <<'PY' || status=1
import glob, json, os, sys
home, host, call_name = sys.argv[1:4]
ok = True
def say(text): print("run: " + text)
state = json.load(open(os.path.join(home, "state.json"), encoding="utf-8"))
verdicts = [e for e in state["events"] if (e.get("extra") or {}).get("причина") is not None]
if verdicts:
    extra = verdicts[-1]["extra"]
    say(f"verdict event: site {extra.get('site')}, source {extra.get('source')}")
    ok = ok and extra.get("site") == host and extra.get("source") == "Marker"
else:
    say("no verdict event"); ok = False
metas = sorted(glob.glob(os.path.join(home, "data/quorbel/recordings/**/*.meta"), recursive=True))
names = [json.load(open(m, encoding="utf-8")).get("name") for m in metas]
say(f"sidecar names: {names}")
ok = ok and call_name in names
sys.exit(0 if ok else 1)
PY
exit $status
