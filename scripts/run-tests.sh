#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Tests that need a display get one from Xvfb when DISPLAY is unset.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh" --tests
"$root/scripts/build.sh"

cd "$build"
ctest_cmd=(ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" "$@")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1440x24" "${ctest_cmd[@]}"
else
  "${ctest_cmd[@]}"
fi
