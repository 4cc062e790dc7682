#!/usr/bin/env bash
# Configures and builds the tree into ${BUILD_DIR:-build} with CMake and Ninja.
# Extra arguments are passed to ninja (target names).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_ARGS:-}
fi
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" ${1:+--target "$@"}
