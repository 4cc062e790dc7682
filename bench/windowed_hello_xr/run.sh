#!/usr/bin/env bash
# Frames per second of Debian's hello_xr (Vulkan2, opaque) on the runtime with
# its desktop window open, on an Xvfb screen of 1920x1440: each run lasts
# SECONDS_PER_RUN seconds (20) from hello_xr's start, after which its input
# closes and it ends its session; RUNS runs (3). The frames are counted by the
# shim preloaded in front of the loader's xrEndFrame, from the first ended
# frame to the last (which also times xrBeginFrame); the window frames drawn,
# presented and dropped are read from the line the runtime logs when the
# session ends (older runtimes: the frames the window drew nothing for are
# counted from their per-frame info line). Each line names the load average
# before the run.
# Needs a build of SIMULATOR and tessaly_frame_counter (BUILD_DIR, default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
seconds="${SECONDS_PER_RUN:-20}"
runs="${RUNS:-3}"
counter="$build/bench/windowed_hello_xr/libtessaly_frame_counter.so"
manifest="$build/runtime/tessaly_runtime.json"
for needed in "$counter" "$manifest"; do
  if [ ! -e "$needed" ]; then
    echo "windowed_hello_xr: $needed is missing; build SIMULATOR and tessaly_frame_counter first" >&2
    exit 1
  fi
done
for run in $(seq 1 "$runs"); do
  dir="$(mktemp -d)"
  printf '{ "log_level": "info" }\n' >"$dir/config.json"
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  sleep "$seconds" | HOME="$dir" XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir" \
    VEXA_TESSALY_CONFIG_JSON="$dir/config.json" XR_RUNTIME_JSON="$manifest" \
    TESSALY_FRAME_COUNT_FILE="$dir/frames" LD_PRELOAD="$counter" \
    xvfb-run -a -s "-screen 0 1920x1440x24" hello_xr -g Vulkan2 >"$dir/hello_xr.log" 2>&1 || status=$?
  if [ -s "$dir/frames" ]; then
    window="$(grep -o 'Desktop window: .*' "$dir/hello_xr.log" | tail -n 1 || true)"
    if [ -z "$window" ]; then
      skipped="$(grep -c 'gfxPrepareFrame returns false, skipping this frame!' "$dir/hello_xr.log" || true)"
      window="$skipped without a window frame"
    fi
    echo "windowed_hello_xr: run $run: $(cat "$dir/frames"), $window" \
      "(load average before: $load; exit $status)"
  else
    echo "windowed_hello_xr: run $run: no frames counted (exit $status); log: $dir/hello_xr.log" >&2
    continue
  fi
  rm -rf "$dir" 2>/dev/null || true
done
