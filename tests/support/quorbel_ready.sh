#!/usr/bin/env bash
# Whether quorbel, run by scripts/demo with QUORBEL_DEMO_SERVER_FILE=FILE,
# is ready to record a call: its error tracker on the dev server has its
# "клиент готов" (the stored account read; detection waits for it). A
# client on the audio server is not yet that: on two loaded cores the rest
# of its start took 14 s more, and a call begun then lost those seconds.
#   quorbel_ready.sh FILE
set -u
{ IFS= read -r auth && IFS= read -r secret; } <"$1" 2>/dev/null || exit 1
# The secret goes to curl as a config on standard input, never on a
# command line.
printf 'header = "Authorization: Bearer %s"\n' "$secret" |
  curl -fsS -K - "$auth/state.json" 2>/dev/null |
  python3 -c 'import json, sys
sys.exit(0 if any(e.get("message") == "клиент готов" for e in json.load(sys.stdin)["events"]) else 1)' 2>/dev/null
