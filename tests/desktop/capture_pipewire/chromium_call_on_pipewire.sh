#!/usr/bin/env bash
# End to end: a call in a real Chromium tab, with nothing simulated but the
# server. A private headless PipeWire; an X server, a session bus and the
# accessibility bus of their own, with the desktop's assistive-technologies
# switch turned on before the browser starts (and no accessibility flag:
# quorbel's own reader makes the tabs appear). quorbel runs with the real
# backends, signed in to the local dev server (scripts/demo signs in, runs
# it and checks the delivery and its tones). Once quorbel is on the audio
# server, Chromium opens a catalogued call host served here over HTTPS; the
# page takes the browser's real microphone through pipewire-pulse (the test
# microphone hears 300 Hz) and plays the far side, 440 Hz, through WebAudio
# for 45 s; another process plays 1 kHz all along. The call must be detected
# with its site, recorded with both sides (300 Hz left, 440 Hz right, no
# 1 kHz in either), kept and delivered.
#
# The whole delivered recording is checked, quarter second by quarter
# second, against the seconds the page's far side sounded.
#
# With "updated", the browser is updated while it runs, as a package
# manager does it: it runs from a copy of its folder, starts on an empty
# page, its executable is replaced (a new file copied beside it and moved
# over it), and only then is the call opened in it, for 25 s. Every audio
# connection it opens then reports its executable as replaced.
#
# With "pulse", the desktop's audio server is PulseAudio instead
# (tests/support/pulse_daemon.sh, no PipeWire to find): the browser speaks
# to it directly, the 1 kHz comes from another PulseAudio client, and the
# call lasts 25 s.
#
#   chromium_call_on_pipewire.sh SOURCE_DIR BUILD_DIR [updated|pulse]
#
# Exits 77 (skipped) when the machine lacks a program it needs or no
# audio server can start here.
set -u
src=$1
bin=$2
mode=${3:-}
updated=
[ "$mode" = updated ] && updated=updated
host=meet.jit.si
call_name=Jitsi
call_seconds=45
# (Long enough that a start slowed by a busy machine leaves more than a
# call's shortest length recorded.)
[ -n "$mode" ] && call_seconds=25
if [ "$mode" = pulse ]; then
  audio_tool=pactl
  daemon_script=pulse_daemon.sh
  server_name=PulseAudio
else
  audio_tool=pw-cli
  daemon_script=pipewire_daemon.sh
  server_name=PipeWire
fi

if [ -z "${QUORBEL_CALL_WORK:-}" ]; then
  for tool in Xvfb dbus-run-session gdbus chromium openssl python3 ffmpeg curl "$audio_tool"; do
    command -v "$tool" >/dev/null ||
      { echo "skip: $tool is not installed (scripts/install-deps installs it)"; exit 77; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-browser-call.XXXXXX")
  coproc daemon { exec bash "$src/tests/support/$daemon_script" "$work/audio"; }
  up=
  while IFS= read -r line <&"${daemon[0]}"; do
    case $line in
      ready) up=1; break ;;
      failed:*) echo "skip: no $server_name daemon could start here: ${line#failed: }"; rm -rf "$work"; exit 77 ;;
      *=*) export "${line?}" ;;
    esac
  done
  [ -n "$up" ] || { echo "skip: the $server_name daemon script ended without an answer"; rm -rf "$work"; exit 77; }
  finish() {
    [ -n "${daemon[1]:-}" ] && eval "exec ${daemon[1]}>&-"
    wait "$daemon_PID" 2>/dev/null
    rm -rf "$work"
  }
  trap finish EXIT
  # The browser takes this certificate only because it is told to ignore
  # certificate errors; it names the host all the same.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1 ||
    { echo "no certificate could be made:"; cat "$work/openssl.log"; exit 1; }
  status=0
  QUORBEL_CALL_WORK=$work "$src/tests/platform/accessibility/with_chromium_desktop.sh" \
    bash "$0" "$src" "$bin" "$mode" </dev/null || status=$?
  exit $status
fi

# On the private desktop from here on. The switch is on before the browser
# starts, as a user turns it on in the desktop's settings.
work=$QUORBEL_CALL_WORK
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<true>" >/dev/null ||
  { echo "the accessibility switch could not be turned on"; exit 1; }

home=$work/home
mkdir -p "$home/run" && chmod 700 "$home" "$home/run"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state \
  XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run

kids=()
browser=
alive() {
  # A process that ended stays a zombie until it is reaped: it does not count.
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
any_alive() {
  local pid
  for pid in "$@"; do alive "$pid" && return 0; done
  return 1
}
stop_all() {
  trap - EXIT
  # The browser leads a process group of its own: its helpers go with it.
  local group=()
  [ -n "$browser" ] && group=($(pgrep -g "$browser"))
  [ -n "$browser" ] && kill -TERM -- "-$browser" 2>/dev/null
  [ ${#kids[@]} -gt 0 ] && kill -TERM "${kids[@]}" 2>/dev/null
  for _ in $(seq 50); do any_alive "${kids[@]}" "${group[@]}" || break; sleep 0.1; done
  [ -n "$browser" ] && kill -KILL -- "-$browser" 2>/dev/null
  for pid in "${kids[@]}"; do alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  return 0
}
trap stop_all EXIT

# The page server writes the seconds its far side sounded once the page
# lets go: the length the whole delivered recording is held to.
python3 "$src/tests/desktop/capture_pipewire/call_page_server.py" "$work/cert.pem" "$work/key.pem" \
  "$call_seconds" "$work/page.port" "$work/sounded" >"$work/page.log" 2>&1 &
kids+=($!)
if [ "$mode" = pulse ]; then
  "$bin/tests/support/pulse_call" 1000 Player play &
else
  "$bin/tests/support/pw_tone" play 1000 &
fi
kids+=($!)

# quorbel, signed in to the dev server, in the background; the deliveries,
# the verdict and the tones over the whole call are judged by the demo
# script when it ends. A browser's call starts once its tab is read (or
# after a second and a half without it), so its start may take longer than
# a call application's: on a machine at a load of 20 to 30, the recording
# began up to 5.25 s after the page's far side did.
# The far side is judged against a stock recorder of the browser's own
# playback, beside us from the moment the page plays: a phrase the browser
# itself sent rough is rough there too. On a loaded machine its audio
# thread is left unscheduled now and then; the server plays silence in its
# place and the rest of the phrase late (measured beside us: -27.4 dB
# there, -27.3 dB in our file, in the same phrase, on PipeWire; -17.0 dB in
# both on PulseAudio). The recorder is linked once the browser's playback
# appears.
# On PipeWire, where the browser's playback node itself ends a cycle after
# the next one began, the speakers play silence for the cycle it missed and
# its late buffer in the next, and what it made meanwhile reaches nobody.
# Our file holds what the speakers played (-16.6 dB on one phrase, at a
# load of about 8); the stock recorder writes down only what it is handed
# and closes the lost cycle up, as rough where a phrase is measured (a
# steady tone: -13 to -22 dB), and its recording grows shorter than the
# call with every cycle closed up (0.8 s over 30 s at a load of 25): the
# demo follows its offset from phrase to phrase.
if [ "$mode" = pulse ]; then
  "$src/tests/support/pulse_stock_recorder.sh" Chromium "$work/stock-far.wav" 150 >"$work/stock-far.log" 2>&1 &
  kids+=($!)
else
  pw-record --target 0 -P '{ node.name = purity-stock }' --rate 48000 --channels 1 \
    --format f32 "$work/stock-far.wav" >"$work/stock-far.log" 2>&1 &
  stock_recorder=$!
  kids+=($!)
  # Its start is when the first frames reach the file, not the link: a
  # loaded machine takes a while to run the recorder's first cycle. One
  # deadline for the link and the first frames.
  (
    deadline=$((SECONDS + 150))
    until pw-link Chromium:output_FL purity-stock:input_MONO >/dev/null 2>&1; do
      [ "$SECONDS" -lt "$deadline" ] ||
        { echo "run: the stock recorder was never linked to the browser's playback"; exit 0; }
      sleep 0.1
    done
    linked=$(stat -c %s "$work/stock-far.wav" 2>/dev/null || echo 0)
    # Waited for with the builtin, which a TERM interrupts at once.
    "$src/tests/support/first_frames_at.py" "$work/stock-far.wav" $((deadline - SECONDS)) "$stock_recorder" \
      "$linked" >"$work/stock-far.wav.began.part" &
    waiter=$!
    trap 'kill "$waiter" 2>/dev/null; exit 0' TERM
    wait "$waiter" || { echo "run: the stock recorder wrote nothing after its link"; exit 0; }
    mv "$work/stock-far.wav.began.part" "$work/stock-far.wav.began"
  ) &
  kids+=($!)
fi
export QUORBEL_DEMO_PURITY_STOCK="1:right:$work/stock-far.wav"
QUORBEL_RUN_INSIDE=1 QUORBEL_RUN_HOME=$home QUORBEL_DEMO_TONES="300 440 1000" QUORBEL_DEMO_SERVER_FILE=$work/server \
  QUORBEL_DEMO_WHOLE_CALLS=$work/sounded QUORBEL_DEMO_WHOLE_SHORT=6 \
  "$src/scripts/demo" "$bin" "" 150 &
demo=$!
kids+=($demo)

# The call starts once quorbel listens to the audio server and is ready to
# record, and the page is served: a start slowed by a busy machine must not
# eat into the call. One deadline, in seconds, for all three.
if [ "$mode" = pulse ]; then
  quorbel_connected() { pactl list clients 2>/dev/null | grep -q 'application.name = "Quorbel"'; }
else
  quorbel_connected() { pw-cli ls Client 2>/dev/null | grep -q '"Quorbel"'; }
fi
ready=
deadline=$((SECONDS + 120))
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$demo" 2>/dev/null || break
  if quorbel_connected && [ -s "$work/page.port" ] && "$src/tests/support/dev_server_check.sh" "$work/server" ready; then
    ready=1; break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "run: within 120 s quorbel did not join the audio server ($(quorbel_connected && echo joined || echo not joined))," \
    "was not ready to record ($("$src/tests/support/dev_server_check.sh" "$work/server" ready && echo ready || echo not ready))," \
    "or the page was not served ($([ -s "$work/page.port" ] && echo served || echo not served))"
  cat "$work/page.log"
  exit 1
fi

# The browser's real microphone, granted ahead for the call host's origin.
profile=$work/profile
mkdir -p "$profile/Default"
printf '{"profile":{"content_settings":{"exceptions":{"media_stream_mic":{"https://%s:443,*":{"setting":1}}}}}}\n' \
  "$host" >"$profile/Default/Preferences"
"$bin/tests/support/mic_fifo_feed" 300 "$QUORBEL_TEST_MIC_FIFO" talk &
kids+=($!)
# Its own temporary folders too, so a killed browser leaves nothing behind.
mkdir -p "$work/tmp"
call_url="https://$host/QuorbelTestCall"
chromium=chromium
first_url=$call_url
if [ "$updated" = updated ]; then
  installed=$(dirname "$(readlink -f /usr/lib/chromium/chromium)")
  cp -a "$installed" "$work/chromium" || { echo "run: the browser could not be copied"; exit 1; }
  chromium=$work/chromium/chromium
  first_url=about:blank
fi
TMPDIR="$work/tmp" setsid "$chromium" --no-sandbox --user-data-dir="$profile" --no-first-run --disable-gpu --disable-dev-shm-usage \
  --disable-background-networking --disable-component-update --disable-sync --disable-quic \
  --no-default-browser-check --password-store=basic --window-size=1200,800 \
  --host-resolver-rules="MAP $host 127.0.0.1:$(cat "$work/page.port")" --ignore-certificate-errors \
  --autoplay-policy=no-user-gesture-required "$first_url" >"$work/chromium.log" 2>&1 &
browser=$!
echo "run: Chromium started (pid $browser) on $first_url"

if [ "$updated" = updated ]; then
  # Once it runs (it answers other starts on its profile's socket), the
  # update lands; then a second start hands it the call to open.
  deadline=$((SECONDS + 60))
  until [ -S "$profile/SingletonSocket" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  [ -S "$profile/SingletonSocket" ] || { echo "run: the browser did not come up within 60 s"; exit 1; }
  cp "$chromium" "$chromium.dpkg-new" && mv -f "$chromium.dpkg-new" "$chromium" ||
    { echo "run: the browser could not be replaced"; exit 1; }
  readlink "/proc/$browser/exe" | grep -q ' (deleted)$' ||
    { echo "run: the running browser's executable was not replaced"; exit 1; }
  TMPDIR="$work/tmp" "$chromium" --no-sandbox --user-data-dir="$profile" "$call_url" >>"$work/chromium.log" 2>&1 ||
    { echo "run: the call could not be handed to the running browser"; exit 1; }
  echo "run: the browser's executable replaced while it runs; the call opened in it"
fi

status=0
if [ "$updated" = updated ]; then
  # The call's audio connections must be the updated browser's, or this
  # run proves nothing about it.
  replaced=
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if pw-dump 2>/dev/null | grep -q '"application.process.binary": "chromium (deleted)"'; then
      replaced=1; break
    fi
    sleep 0.1
  done
  if [ -n "$replaced" ]; then
    echo "run: the browser's audio connections report its executable replaced"
  else
    echo "run: within 60 s no audio connection of the browser reported its executable replaced"; status=1
  fi
fi
wait "$demo" || status=$?

if grep -q '^/granted' "$work/page.log"; then
  echo "run: the page had the microphone and played its side"
else
  echo "run: the page never had the microphone:"; cat "$work/page.log"; status=1
fi

# The call's site: on the verdict, and as the recording's name, which the
# sidecar gives the delivered recording's title (the sidecar itself goes
# once the server has the file).
python3 - "$home" "$host" "$call_name" <<'PY' || status=1
import json, os, sys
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
titles = [r.get("title", "") for r in state.get("recordings", [])]
say(f"delivered recordings: {[(r.get('title'), r.get('source_app')) for r in state.get('recordings', [])]}")
ok = ok and any(t.split(" \u00b7 ")[0] == call_name for t in titles)
say("the call's site: " + ("OK" if ok else "WRONG"))
sys.exit(0 if ok else 1)
PY
if [ "$status" -ne 0 ]; then
  echo "run: the browser's last words:"
  tail -n 20 "$work/chromium.log"
fi
exit $status
