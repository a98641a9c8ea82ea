#!/usr/bin/env bash
# Asks the local dev server that scripts/demo runs with
# QUORBEL_DEMO_SERVER_FILE=FILE (its address, then its secret) about
# quorbel; exits 0 when the answer is yes, 1 otherwise (also while the
# server is not up yet):
#   dev_server_check.sh FILE ready        quorbel is ready to record a call:
#       its error tracker has its "клиент готов" (the stored account read;
#       detection waits for it). A client on the audio server is not yet
#       that: on two loaded cores the rest of its start took 14 s more, and
#       a call begun then lost those seconds.
#   dev_server_check.sh FILE delivered N  N objects or more were delivered
set -u
{ IFS= read -r auth && IFS= read -r secret; } <"$1" 2>/dev/null || exit 1
# The secret goes to curl as a config on standard input, never on a
# command line.
printf 'header = "Authorization: Bearer %s"\n' "$secret" |
  curl -fsS -K - "$auth/state.json" 2>/dev/null |
  python3 -c 'import json, sys
state = json.load(sys.stdin)
if sys.argv[1] == "ready":
    sys.exit(0 if any(e.get("message") == "клиент готов" for e in state["events"]) else 1)
sys.exit(0 if len(state["objects"]) >= int(sys.argv[2]) else 1)' "${@:2}" 2>/dev/null
