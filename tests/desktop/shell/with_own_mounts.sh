#!/bin/sh
# Runs a command in a mount namespace of its own where one can be made (as
# root), so that what its tests mount goes with it; elsewhere as it is, and
# the tests that need a mount say why they skip.
if unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private "$@"
fi
exec "$@"
