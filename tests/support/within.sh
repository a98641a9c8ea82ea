# Sourced by the end-to-end scripts. within SECONDS COMMAND...: runs
# COMMAND every 0.2 s until it succeeds; fails once SECONDS have passed.
# A deadline in seconds, not a count of tries: each try is programs of its
# own, and a count stretches with the machine's load past the test's time
# limit, which then ends the run without a word. The caller says which
# wait ran out.
within() {  # SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}
