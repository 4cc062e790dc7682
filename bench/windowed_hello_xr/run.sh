#!/usr/bin/env bash
# Frames per second of Debian's hello_xr (Vulkan2, opaque) on the runtime with
# its desktop window open and in batch mode, side by side: PAIRS pairs (3) of
# runs lasting SECONDS_PER_RUN seconds (20) each from hello_xr's start, after
# which its input closes and it ends its session. The two runs of a pair
# alternate in order (window first in odd pairs, batch mode first in even
# ones), so a change of the machine's load falls on both modes alike. The
# window opens on an Xvfb screen of 1920x1440.
#
# For each pair the script prints both frame rates and their ratio, the mean
# and longest xrBeginFrame call in the window, the window frames it presented
# per second (from the line the runtime logs when the session ends: "Desktop
# window: N of M ended frames drawn, P presented, D dropped", and the frames
# it skipped where the runtime counts them), the window's counted work per
# window frame where the runtime logs it, and the processor time the window's
# threads (its own and its device's driver threads) used per window frame
# drawn; then the means over the pairs.
#
# CORES=N pins every run (hello_xr, and the X server it draws to) to N
# processors: those of CPUS (a taskset list) when given, else the N that were
# idlest over the second before the first run. DISABLE_COMPOSITOR=1 runs both
# modes with the compositor off ("disable_compositor"). The load average
# before each run is printed with it. Needs a build of SIMULATOR and
# tessaly_frame_counter (BUILD_DIR, default build/; FRAME_COUNTER names another
# build's counter library).
#
# MODE=alpha runs hello_xr -g Vulkan2 -bm AlphaBlend, the window tests'
# client in its alpha-depth mode (a blended projection with depth) and the
# same client without depth (alpha-views), in batch mode with
# "composition/alpha_blend_enabled" on instead (CLIENTS="hello_xr depth
# views" picks them), in pairs of a run with the environment server ambrel
# streaming the room (server/scenes/living_room.json on its fixed port 33792,
# which must be free) and the same run without it. It prints both frame
# rates, their ratio, the composition's work per frame (the runtime's line
# for the session's last frame) and the passthrough's eye fills, per client
# (alpha_blend.sh says more). With CORES=N, ambrel runs on N processors of
# its own (AMBREL_CPUS, a taskset list, else the next N idlest). Needs ambrel
# and tessaly_window_client built too.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
seconds="${SECONDS_PER_RUN:-20}"
pairs="${PAIRS:-${RUNS:-3}}"
cores="${CORES:-}"
cpus="${CPUS:-}"
compositor_off="$([ "${DISABLE_COMPOSITOR:-0}" = 1 ] && echo true || echo false)"
counter="${FRAME_COUNTER:-$build/bench/windowed_hello_xr/libtessaly_frame_counter.so}"
manifest="$build/runtime/tessaly_runtime.json"
for needed in "$counter" "$manifest"; do
  if [ ! -e "$needed" ]; then
    echo "windowed_hello_xr: $needed is missing; build SIMULATOR and tessaly_frame_counter first" >&2
    exit 1
  fi
done

# shellcheck source=idlest_cpus.sh
source "$root/bench/windowed_hello_xr/idlest_cpus.sh"

if [ "${MODE:-window}" = alpha ]; then
  # shellcheck source=alpha_blend.sh
  source "$root/bench/windowed_hello_xr/alpha_blend.sh"
  exit 0
fi

pin=()
if [ -n "$cores" ]; then
  [ -n "$cpus" ] || cpus="$(idlest_cpus "$cores")"
  pin=(taskset -c "$cpus")
fi
echo "windowed_hello_xr: hello_xr -g Vulkan2 -bm Opaque, desktop window and batch mode side by side, $pairs pairs of" \
  "${seconds}s runs, compositor $([ "$compositor_off" = true ] && echo off || echo on), processors ${cpus:-all}" \
  "of $(nproc) ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "windowed_hello_xr: runtime $manifest"

# One run in `mode` (window or batch). Leaves its frame rate in $rate, its
# xrBeginFrame mean and longest in $begin_mean and $begin_longest, and in the
# window the presents per second in $presents (each empty when not known).
run_once() {
  local label="$1" mode="$2"
  local dir load status window work frames_line span presented batch_mode drawn thread_seconds
  dir="$(mktemp -d)"
  batch_mode="$([ "$mode" = batch ] && echo true || echo false)"
  printf '{ "log_level": "info", "use_batch_mode": %s, "disable_compositor": %s }\n' "$batch_mode" \
    "$compositor_off" >"$dir/config.json"
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  rate="" begin_mean="" begin_longest="" presents="" window_ms=""
  local command=(hello_xr -g Vulkan2 -bm Opaque)
  if [ "$mode" = window ]; then
    command=(xvfb-run -a -s "-screen 0 1920x1440x24" "${command[@]}")
  fi
  sleep "$seconds" | HOME="$dir" XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir" \
    VEXA_TESSALY_CONFIG_JSON="$dir/config.json" XR_RUNTIME_JSON="$manifest" \
    TESSALY_FRAME_COUNT_FILE="$dir/frames" LD_PRELOAD="$counter" \
    "${pin[@]}" "${command[@]}" >"$dir/hello_xr.log" 2>&1 || status=$?
  if [ ! -s "$dir/frames" ]; then
    echo "windowed_hello_xr: $label: no frames counted (exit $status); log: $dir/hello_xr.log" >&2
    return
  fi
  frames_line="$(head -n 1 "$dir/frames")"
  rate="$(sed -n 's/.*: \([0-9.]*\) frames\/s.*/\1/p' <<<"$frames_line")"
  begin_mean="$(sed -n 's/.*xrBeginFrame mean \([0-9.]*\) ms.*/\1/p' <<<"$frames_line")"
  begin_longest="$(sed -n 's/.*xrBeginFrame mean [0-9.]* ms, longest \([0-9.]*\) ms.*/\1/p' <<<"$frames_line")"
  window="" work=""
  if [ "$mode" = window ]; then
    window="$(grep -o 'Desktop window: .*' "$dir/hello_xr.log" | tail -n 1 || true)"
    work="$(grep -o 'Desktop window work .*' "$dir/hello_xr.log" | tail -n 1 || true)"
    span="$(sed -n 's/.* in \([0-9.]*\) s:.*/\1/p' <<<"$frames_line")"
    presented="$(sed -n 's/.* \([0-9]*\) presented.*/\1/p' <<<"$window")"
    if [ -n "$presented" ] && [ -n "$span" ]; then
      presents="$(awk -v p="$presented" -v s="$span" 'BEGIN { if (s > 0) printf "%.1f", (p / s) }')"
    fi
    drawn="$(sed -n 's/^Desktop window: \([0-9]*\) of .*/\1/p' <<<"$window")"
    thread_seconds="$(sed -n 's/^window threads \([0-9.]*\) s of processor.*/\1/p' "$dir/frames")"
    if [ -n "$drawn" ] && [ -n "$thread_seconds" ] && [ "$drawn" -gt 0 ]; then
      window_ms="$(awk -v t="$thread_seconds" -v d="$drawn" 'BEGIN { printf "%.1f", t * 1000 / d }')"
      work="${work:+$work; }the window's threads used ${thread_seconds} s of processor, ${window_ms} ms per window frame drawn"
    fi
    window=", ${window:-no window line}"
  fi
  echo "windowed_hello_xr: $label: $frames_line$window (load average before: $load; exit $status)"
  if [ -n "$work" ]; then
    echo "windowed_hello_xr: $label: $work"
  fi
  rm -rf "$dir" 2>/dev/null || true
}

sum_window=0 sum_batch=0 sum_ratio=0 sum_begin=0 sum_presents=0 sum_window_ms=0 counted=0
for pair in $(seq 1 "$pairs"); do
  order=(window batch)
  if [ $((pair % 2)) = 0 ]; then
    order=(batch window)
  fi
  window_rate="" batch_rate="" window_begin="" window_longest="" window_presents="" window_frame_ms=""
  for mode in "${order[@]}"; do
    run_once "pair $pair, $([ "$mode" = window ] && echo "desktop window" || echo "batch mode")" "$mode"
    if [ "$mode" = window ]; then
      window_rate="$rate" window_begin="$begin_mean" window_longest="$begin_longest" window_presents="$presents"
      window_frame_ms="$window_ms"
    else
      batch_rate="$rate"
    fi
  done
  if [ -n "$window_rate" ] && [ -n "$batch_rate" ]; then
    ratio="$(awk -v a="$window_rate" -v b="$batch_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    echo "windowed_hello_xr: pair $pair: window $window_rate frames/s, batch mode $batch_rate frames/s, ratio" \
      "${ratio}x (goal >= 0.9x); xrBeginFrame in the window mean ${window_begin:-?} ms, longest" \
      "${window_longest:-?} ms (goal: mean < 1 ms); the window presented ${window_presents:-?} frames/s (goal >= 15);" \
      "the window's threads ${window_frame_ms:-?} ms of processor per window frame"
    sum_window="$(awk -v s="$sum_window" -v a="$window_rate" 'BEGIN { print s + a }')"
    sum_batch="$(awk -v s="$sum_batch" -v a="$batch_rate" 'BEGIN { print s + a }')"
    sum_ratio="$(awk -v s="$sum_ratio" -v a="$ratio" 'BEGIN { print s + a }')"
    sum_begin="$(awk -v s="$sum_begin" -v a="${window_begin:-0}" 'BEGIN { print s + a }')"
    sum_presents="$(awk -v s="$sum_presents" -v a="${window_presents:-0}" 'BEGIN { print s + a }')"
    sum_window_ms="$(awk -v s="$sum_window_ms" -v a="${window_frame_ms:-0}" 'BEGIN { print s + a }')"
    counted=$((counted + 1))
  fi
done
if [ "$counted" -gt 0 ]; then
  awk -v n="$counted" -v w="$sum_window" -v b="$sum_batch" -v r="$sum_ratio" -v x="$sum_begin" -v p="$sum_presents" \
    -v m="$sum_window_ms" \
    'BEGIN { printf "windowed_hello_xr: mean of %d pairs: window %.1f frames/s, batch mode %.1f frames/s, ratio %.2fx, " \
             "xrBeginFrame in the window %.2f ms, the window presented %.1f frames/s, the window\047s threads %.1f ms " \
             "of processor per window frame\n", n, w / n, b / n, r / n, x / n, p / n, m / n }'
fi
