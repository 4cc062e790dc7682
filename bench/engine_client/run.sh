#!/usr/bin/env bash
# The engine client for as long as asked: consecutive seeds from FIRST on, in
# batch mode and in the window in turn, each a child process with its own
# random schedule (see runtime/tests/engine_client/). Prints one line per seed,
# the report of every failing seed (with the command that replays it alone),
# a summary by kind of fault, and the resident memory of the client and of
# the environment server across seeds.
#
#   bench/engine_client/run.sh [MINUTES [FIRST]]     default 30 minutes from seed 1000
#
# Passthrough seeds run the environment server on its fixed port 33792; on a
# machine where other programs may hold it, run inside a private network
# namespace:  unshare -rn sh -c 'ip link set lo up; bench/engine_client/run.sh 30'
# A display is made by the driver (Xvfb); nothing else is needed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
minutes="${1:-30}"
first="${2:-1000}"
program="$build/runtime/tests/engine_client/runtime_engine_client_tests"
if [ ! -x "$program" ]; then
  "$root/scripts/build.sh" runtime_engine_client_tests
fi
start=$(date +%s)
status=0
"$program" --seconds "$(( minutes * 60 ))" --first "$first" || status=$?
echo "engine client: ran for $(( $(date +%s) - start )) s (asked $minutes min) with status $status"
exit $status
