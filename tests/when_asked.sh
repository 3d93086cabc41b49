#!/usr/bin/env bash
# when_asked.sh <variable> <command>...: runs the command only when the environment variable is 1;
# otherwise says so and exits 77, which ctest reports as a skipped test (SKIP_RETURN_CODE). For
# tests that change the machine itself, such as installing a package into the system.
set -euo pipefail
var=$1
shift
if [ "${!var:-}" != 1 ]; then
  echo "skipped: this test runs only when asked (set $var=1; make test-main does)"
  exit 77
fi
exec "$@"
