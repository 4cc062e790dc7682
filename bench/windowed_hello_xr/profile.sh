#!/usr/bin/env bash
# Where the processor time of Debian's hello_xr (Vulkan2, opaque) on the
# runtime goes, with the desktop window open: perf samples the process for
# PROFILE_SECONDS (10) after WARMUP_SECONDS (5), and the samples are split by
# thread into the window (the runtime's window thread and the driver's
# threads of the window's own device, named "tessaly-window" and "w:..."),
# the application's rasterizer threads ("llvmpipe-N", which run both
# hello_xr's draws and the composition) and the application's own threads.
# The same run in batch mode, and in batch mode with the compositor off
# ("disable_compositor"), tells composition from the application: the
# rasterizer time per frame that the compositor adds is composition's. Each
# figure is processor milliseconds per application frame (and per window
# frame for the window), from the samples (perf's cpu-clock at PERF_HZ, 499)
# and the frames the runtime counted.
#
# CORES=N pins each run to N processors (those of CPUS, else the N idlest);
# BUILD_DIR names the build (default build/). Needs perf.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
warmup="${WARMUP_SECONDS:-5}"
seconds="${PROFILE_SECONDS:-10}"
hz="${PERF_HZ:-499}"
cores="${CORES:-}"
cpus="${CPUS:-}"
manifest="$build/runtime/tessaly_runtime.json"
counter="$build/bench/windowed_hello_xr/libtessaly_frame_counter.so"
perf="$(command -v perf || echo /usr/bin/perf)"
for needed in "$manifest" "$counter" "$perf"; do
  if [ ! -e "$needed" ]; then
    echo "windowed_hello_xr profile: $needed is missing" >&2
    exit 1
  fi
done
# shellcheck source=idlest_cpus.sh
source "$root/bench/windowed_hello_xr/idlest_cpus.sh"
if [ -n "$cores" ] && [ -z "$cpus" ]; then
  cpus="$(idlest_cpus "$cores")"
fi
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
echo "windowed_hello_xr profile: ${seconds}s of samples at ${hz} Hz after ${warmup}s, processors ${cpus:-all}," \
  "runtime $manifest"

# One profiled run; prints its split.
profile() {
  local label="$1" batch="$2" compositor_off="$3"
  local dir total frames window_frames
  dir="$(mktemp -d)"
  printf '{ "log_level": "info", "use_batch_mode": %s, "disable_compositor": %s }\n' "$batch" "$compositor_off" \
    >"$dir/config.json"
  cat >"$dir/run.sh" <<EOF
#!/usr/bin/env bash
(sleep $((warmup + seconds + 3)) | hello_xr -g Vulkan2 -bm Opaque >"$dir/hello_xr.log" 2>&1) &
sleep $warmup
pid="\$(pgrep -n -x hello_xr)"
"$perf" record -F $hz -p "\$pid" -o "$dir/perf.data" -- sleep $seconds >"$dir/perf.log" 2>&1
# The runtime's own counts of the sampled stretch: frames ended and window frames drawn, read from the log.
grep -c . "$dir/hello_xr.log" >/dev/null || true
wait
EOF
  chmod +x "$dir/run.sh"
  local command=("$dir/run.sh")
  [ "$batch" = false ] && command=(xvfb-run -a -s "-screen 0 1920x1440x24" "$dir/run.sh")
  HOME="$dir" XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir" VEXA_TESSALY_CONFIG_JSON="$dir/config.json" \
    XR_RUNTIME_JSON="$manifest" TESSALY_FRAME_COUNT_FILE="$dir/frames" LD_PRELOAD="$counter" \
    "${pin[@]}" "${command[@]}" >/dev/null 2>&1 || true
  if [ ! -s "$dir/perf.data" ] || [ ! -s "$dir/frames" ]; then
    echo "windowed_hello_xr profile: $label: no profile (see $dir)" >&2
    return
  fi
  # The frame rate over the whole run stands for the sampled stretch.
  local rate window_rate
  rate="$(sed -n 's/.*: \([0-9.]*\) frames\/s.*/\1/p' "$dir/frames")"
  window_rate=0
  if [ "$batch" = false ]; then
    local drawn span
    drawn="$(grep -o 'Desktop window: [0-9]*' "$dir/hello_xr.log" | tail -n 1 | awk '{ print $3 }')"
    span="$(sed -n 's/.* in \([0-9.]*\) s:.*/\1/p' "$dir/frames")"
    window_rate="$(awk -v d="${drawn:-0}" -v s="$span" 'BEGIN { printf "%.2f", (s > 0 ? d / s : 0) }')"
  fi
  "$perf" report -i "$dir/perf.data" --no-children --sort comm --stdio -g none -F overhead,sample,comm 2>/dev/null |
    awk -v hz="$hz" -v secs="$seconds" -v rate="$rate" -v wrate="$window_rate" -v label="$label" '
      /^ *[0-9.]+%/ {
        samples = $2; name = $3; for (i = 4; i <= NF; ++i) name = name " " $i
        if (name ~ /^tessaly-window/ || name ~ /^w:/) window += samples
        else if (name ~ /^llvmpipe/) raster += samples
        else own += samples
      }
      END {
        ms = 1000.0 / hz; frames = rate * secs
        printf "windowed_hello_xr profile: %s: %.1f frames/s; per application frame: application threads %.1f ms, " \
               "rasterizer threads %.1f ms, window %.1f ms", label, rate, own * ms / frames, raster * ms / frames,
               window * ms / frames
        if (wrate > 0) printf "; the window drew %.1f frames/s, %.1f ms per window frame", wrate, window * ms / (wrate * secs)
        printf "; processors busy %.2f of the run\n", (own + raster + window) * ms / (secs * 1000.0)
      }'
  rm -rf "$dir" 2>/dev/null || true
}

profile "desktop window" false false
profile "batch mode" true false
profile "batch mode, compositor off" true true
echo "windowed_hello_xr profile: composition = the batch mode's rasterizer time per frame less the compositor-off run's;" \
  "the window's share = its time over the whole"
