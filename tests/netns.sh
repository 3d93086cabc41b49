#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only a loopback interface, so tests that
# bind the launcher's fixed ports never meet each other or anything else on the machine. Where a
# namespace cannot be made (not root), the command runs as it is.
set -euo pipefail
if [ "${TAVIN_IN_NETNS:-}" != 1 ] && unshare --net true 2>/dev/null; then
  exec unshare --net env TAVIN_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
exec "$@"
