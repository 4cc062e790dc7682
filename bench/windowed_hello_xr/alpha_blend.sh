# The alpha-blend mode of run.sh (MODE=alpha), sourced by it: hello_xr
# -g Vulkan2 -bm AlphaBlend in batch mode with "composition/alpha_blend_enabled"
# on, in alternating pairs of a run with ambrel streaming the room and one
# without it (room first in odd pairs). Uses run.sh's settings: build,
# seconds, pairs, cores, cpus, compositor_off, counter and manifest.

ambrel="$build/server/ambrel"
scene="$root/server/scenes/living_room.json"
port=33792
if [ ! -x "$ambrel" ]; then
  echo "windowed_hello_xr: $ambrel is missing; build ambrel first" >&2
  exit 1
fi

# Whether something listens on the environment server's port.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

if port_taken; then
  echo "windowed_hello_xr: port $port is taken; the room's runs need it for ambrel (run in a network namespace of" \
    "its own, e.g. unshare -rn sh -c 'ip link set lo up; MODE=alpha $0')" >&2
  exit 1
fi

app_pin=() server_pin=()
ambrel_cpus="${AMBREL_CPUS:-}"
if [ -n "$cores" ]; then
  if [ -z "$cpus" ] || [ -z "$ambrel_cpus" ]; then
    idle="$(idlest_cpus $((2 * cores)))"
    [ -n "$cpus" ] || cpus="$(tr ',' '\n' <<<"$idle" | head -n "$cores" | paste -sd, -)"
    [ -n "$ambrel_cpus" ] || ambrel_cpus="$(tr ',' '\n' <<<"$idle" | grep -vxF -f <(tr ',' '\n' <<<"$cpus") |
      head -n "$cores" | paste -sd, -)"
  fi
  app_pin=(taskset -c "$cpus")
  server_pin=(taskset -c "$ambrel_cpus")
fi
echo "windowed_hello_xr: hello_xr -g Vulkan2 -bm AlphaBlend, batch mode, with and without ambrel streaming the room" \
  "side by side, $pairs pairs of ${seconds}s runs, compositor $([ "$compositor_off" = true ] && echo off || echo on)," \
  "hello_xr on processors ${cpus:-all}, ambrel on ${ambrel_cpus:-all} of $(nproc)" \
  "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "windowed_hello_xr: runtime $manifest, server $ambrel"

# The server of the run under way, stopped however the script ends.
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true' EXIT

# One run with the room (room=1) or without; leaves its frame rate in $rate.
run_alpha_once() {
  local label="$1" room="$2"
  local dir load status frames_line work fills
  server_pid=""
  dir="$(mktemp -d)"
  printf '{ "log_level": "info", "use_batch_mode": true, "disable_compositor": %s, %s }\n' "$compositor_off" \
    '"composition": { "alpha_blend_enabled": true }' >"$dir/config.json"
  rate=""
  if [ "$room" = 1 ]; then
    "${server_pin[@]}" "$ambrel" "$scene" --port "$port" >"$dir/ambrel.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do
      port_taken && break
      sleep 0.1
    done
    if ! port_taken; then
      echo "windowed_hello_xr: $label: ambrel does not listen on port $port; log: $dir/ambrel.log" >&2
      kill "$server_pid" 2>/dev/null || true
      wait "$server_pid" 2>/dev/null || true
      server_pid=""
      return
    fi
  fi
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  sleep "$seconds" | HOME="$dir" XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir" \
    VEXA_TESSALY_CONFIG_JSON="$dir/config.json" XR_RUNTIME_JSON="$manifest" \
    TESSALY_FRAME_COUNT_FILE="$dir/frames" LD_PRELOAD="$counter" \
    "${app_pin[@]}" hello_xr -g Vulkan2 -bm AlphaBlend >"$dir/hello_xr.log" 2>&1 || status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
  if [ ! -s "$dir/frames" ]; then
    echo "windowed_hello_xr: $label: no frames counted (exit $status); log: $dir/hello_xr.log" >&2
    return
  fi
  frames_line="$(cat "$dir/frames")"
  rate="$(sed -n 's/.*: \([0-9.]*\) frames\/s.*/\1/p' <<<"$frames_line")"
  work="$(grep -o 'Composition work of the last .*' "$dir/hello_xr.log" | tail -n 1 || true)"
  fills="$(grep -o 'Passthrough eye fills: .*' "$dir/hello_xr.log" | tail -n 1 || true)"
  echo "windowed_hello_xr: $label: $frames_line (load average before: $load; exit $status)"
  echo "windowed_hello_xr: $label: ${work:-no composition work line}${fills:+; $fills}"
  rm -rf "$dir" 2>/dev/null || true
}

sum_room=0 sum_bare=0 sum_ratio=0 counted=0
for pair in $(seq 1 "$pairs"); do
  order=(1 0)
  if [ $((pair % 2)) = 0 ]; then
    order=(0 1)
  fi
  room_rate="" bare_rate=""
  for room in "${order[@]}"; do
    run_alpha_once "pair $pair, $([ "$room" = 1 ] && echo "with the room" || echo "without the room")" "$room"
    if [ "$room" = 1 ]; then room_rate="$rate"; else bare_rate="$rate"; fi
  done
  if [ -n "$room_rate" ] && [ -n "$bare_rate" ]; then
    ratio="$(awk -v a="$room_rate" -v b="$bare_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    echo "windowed_hello_xr: pair $pair: with the room $room_rate frames/s, without $bare_rate frames/s, ratio" \
      "${ratio}x (goal >= 0.6x, with at most 5913600 pixels drawn per frame)"
    sum_room="$(awk -v s="$sum_room" -v a="$room_rate" 'BEGIN { print s + a }')"
    sum_bare="$(awk -v s="$sum_bare" -v a="$bare_rate" 'BEGIN { print s + a }')"
    sum_ratio="$(awk -v s="$sum_ratio" -v a="$ratio" 'BEGIN { print s + a }')"
    counted=$((counted + 1))
  fi
done
if [ "$counted" -gt 0 ]; then
  awk -v n="$counted" -v w="$sum_room" -v b="$sum_bare" -v r="$sum_ratio" \
    'BEGIN { printf "windowed_hello_xr: mean of %d pairs: with the room %.1f frames/s, without %.1f frames/s, " \
             "ratio %.2fx\n", n, w / n, b / n, r / n }'
fi
