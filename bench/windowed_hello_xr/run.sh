#!/usr/bin/env bash
# Frames per second of Debian's hello_xr (Vulkan2, opaque) on the runtime,
# with its composition and with the compositor switched off
# ("disable_compositor"), run after run: RUNS pairs (3) of runs lasting
# SECONDS_PER_RUN seconds (20) each from hello_xr's start, after which its
# input closes and it ends its session. By default the runtime's desktop
# window is open, on an Xvfb screen of 1920x1440; with BATCH=1 the runtime
# runs in batch mode (no window). With CORES=N every run is pinned to the
# first N processors (taskset -c 0-(N-1)). The frames are counted by the shim
# preloaded in front of the loader's xrEndFrame, from the first ended frame
# to the last (which also times xrBeginFrame); the window frames drawn,
# presented and dropped are read from the line the runtime logs when the
# session ends (older runtimes: the frames the window drew nothing for are
# counted from their per-frame info line). Each line names the load average
# before the run; each pair ends with the ratio of the two frame rates.
# Needs a build of SIMULATOR and tessaly_frame_counter (BUILD_DIR, default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
seconds="${SECONDS_PER_RUN:-20}"
runs="${RUNS:-3}"
batch="${BATCH:-0}"
cores="${CORES:-}"
counter="$build/bench/windowed_hello_xr/libtessaly_frame_counter.so"
manifest="$build/runtime/tessaly_runtime.json"
for needed in "$counter" "$manifest"; do
  if [ ! -e "$needed" ]; then
    echo "windowed_hello_xr: $needed is missing; build SIMULATOR and tessaly_frame_counter first" >&2
    exit 1
  fi
done
pin=()
if [ -n "$cores" ]; then
  pin=(taskset -c "0-$((cores - 1))")
fi
if [ "$batch" = 1 ]; then
  mode="batch mode"
else
  mode="desktop window"
fi
echo "windowed_hello_xr: hello_xr -g Vulkan2, $mode, ${cores:-all} processors, $runs pairs of ${seconds}s runs"

# One run; prints its line and leaves its frame rate in $rate (empty when no
# frame was counted).
run_once() {
  local label="$1" compositor_off="$2"
  local dir load status window
  dir="$(mktemp -d)"
  printf '{ "log_level": "info", "use_batch_mode": %s, "disable_compositor": %s }\n' \
    "$([ "$batch" = 1 ] && echo true || echo false)" "$compositor_off" >"$dir/config.json"
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  rate=""
  if [ "$batch" = 1 ]; then
    sleep "$seconds" | HOME="$dir" XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir" \
      VEXA_TESSALY_CONFIG_JSON="$dir/config.json" XR_RUNTIME_JSON="$manifest" \
      TESSALY_FRAME_COUNT_FILE="$dir/frames" LD_PRELOAD="$counter" \
      "${pin[@]}" hello_xr -g Vulkan2 >"$dir/hello_xr.log" 2>&1 || status=$?
  else
    sleep "$seconds" | HOME="$dir" XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir" \
      VEXA_TESSALY_CONFIG_JSON="$dir/config.json" XR_RUNTIME_JSON="$manifest" \
      TESSALY_FRAME_COUNT_FILE="$dir/frames" LD_PRELOAD="$counter" \
      "${pin[@]}" xvfb-run -a -s "-screen 0 1920x1440x24" hello_xr -g Vulkan2 >"$dir/hello_xr.log" 2>&1 || status=$?
  fi
  if [ ! -s "$dir/frames" ]; then
    echo "windowed_hello_xr: $label: no frames counted (exit $status); log: $dir/hello_xr.log" >&2
    return
  fi
  rate="$(sed -n 's/.*: \([0-9.]*\) frames\/s.*/\1/p' "$dir/frames")"
  window=""
  if [ "$batch" != 1 ]; then
    window="$(grep -o 'Desktop window: .*' "$dir/hello_xr.log" | tail -n 1 || true)"
    if [ -z "$window" ]; then
      skipped="$(grep -c 'gfxPrepareFrame returns false, skipping this frame!' "$dir/hello_xr.log" || true)"
      window="$skipped without a window frame"
    fi
    window=", $window"
  fi
  echo "windowed_hello_xr: $label: $(cat "$dir/frames")$window (load average before: $load; exit $status)"
  rm -rf "$dir" 2>/dev/null || true
}

for run in $(seq 1 "$runs"); do
  run_once "run $run, composition" false
  with="$rate"
  run_once "run $run, compositor off" true
  without="$rate"
  if [ -n "$with" ] && [ -n "$without" ]; then
    echo "windowed_hello_xr: run $run: composition at $(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.2f", a / b }')x" \
      "the compositor-off rate (goal >= 0.95x)"
  fi
done
