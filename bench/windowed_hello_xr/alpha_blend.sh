# The alpha-blend mode of run.sh (MODE=alpha), sourced by it: each client in
# batch mode with "composition/alpha_blend_enabled" on, in alternating pairs
# of a run with ambrel streaming the room and one without it (room first in
# odd pairs). The clients (CLIENTS, a list, all three by default):
#   hello_xr  Debian's hello_xr -g Vulkan2 -bm AlphaBlend, which draws its
#             views opaque: the room is hidden under them
#   depth     the window tests' client in its alpha-depth mode
#             (tessaly_window_client alpha-depth, WINDOW_CLIENT names another
#             build's): transparent views blended over the room, each with a
#             depth image of its own (XR_KHR_composition_layer_depth), as
#             engines submit theirs
#   views     the same client's alpha-views mode: the same transparent views
#             without depth, what the depth client costs without its depth
# For each run it prints the frame rate, the composition's work in the
# session's last frame (render passes, draws, clears and copies with their
# pixels) and the passthrough's eye fills, per frame ended; for each pair
# both rates and their ratio; at the end, per client, the means over the
# pairs, and the clients' means side by side. Uses run.sh's settings:
# build, seconds, pairs, cores, cpus, compositor_off, counter and manifest.

ambrel="$build/server/ambrel"
scene="$root/server/scenes/living_room.json"
window_client="${WINDOW_CLIENT:-$build/runtime/tests/window/tessaly_window_client}"
clients="${CLIENTS:-hello_xr depth views}"
port=33792
if [ ! -x "$ambrel" ]; then
  echo "windowed_hello_xr: $ambrel is missing; build ambrel first" >&2
  exit 1
fi
for client in $clients; do
  case "$client" in
    hello_xr) ;;
    depth | views)
      if [ ! -x "$window_client" ]; then
        echo "windowed_hello_xr: $window_client is missing; build tessaly_window_client first" >&2
        exit 1
      fi
      ;;
    *)
      echo "windowed_hello_xr: unknown client $client (CLIENTS takes hello_xr, depth and views)" >&2
      exit 1
      ;;
  esac
done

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
echo "windowed_hello_xr: alpha blend, clients: $clients; batch mode, with and without ambrel streaming the room" \
  "side by side, $pairs pairs of ${seconds}s runs, compositor $([ "$compositor_off" = true ] && echo off || echo on)," \
  "the client on processors ${cpus:-all}, ambrel on ${ambrel_cpus:-all} of $(nproc)" \
  "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "windowed_hello_xr: runtime $manifest, server $ambrel"

# The server of the run under way, stopped however the script ends.
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true' EXIT

client_command() {
  case "$1" in
    hello_xr) command=(hello_xr -g Vulkan2 -bm AlphaBlend) ;;
    depth) command=("$window_client" alpha-depth) ;;
    views) command=("$window_client" alpha-views) ;;
  esac
}

client_label() {
  case "$1" in
    hello_xr) echo "hello_xr" ;;
    depth) echo "depth client" ;;
    views) echo "same client without depth" ;;
  esac
}

# One run of `client` with the room (room=1) or without; leaves its frame
# rate in $rate, its last frame's draws and clears in $draws and $clears
# (empty when not known) and its eye fills per frame ended in $fills_per_frame.
run_alpha_once() {
  local label="$1" room="$2" client="$3"
  local dir load status frames_line work fills frames fill_count command
  server_pid=""
  dir="$(mktemp -d)"
  printf '{ "log_level": "info", "use_batch_mode": true, "disable_compositor": %s, %s }\n' "$compositor_off" \
    '"composition": { "alpha_blend_enabled": true }' >"$dir/config.json"
  rate="" draws="" clears="" fills_per_frame=""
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
  client_command "$client"
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  sleep "$seconds" | HOME="$dir" XDG_DATA_HOME="$dir" XDG_RUNTIME_DIR="$dir" \
    VEXA_TESSALY_CONFIG_JSON="$dir/config.json" XR_RUNTIME_JSON="$manifest" \
    TESSALY_FRAME_COUNT_FILE="$dir/frames" LD_PRELOAD="$counter" \
    "${app_pin[@]}" "${command[@]}" >"$dir/client.log" 2>&1 || status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
  if [ ! -s "$dir/frames" ]; then
    echo "windowed_hello_xr: $label: no frames counted (exit $status); log: $dir/client.log" >&2
    return
  fi
  frames_line="$(cat "$dir/frames")"
  rate="$(sed -n 's/.*: \([0-9.]*\) frames\/s.*/\1/p' <<<"$frames_line")"
  frames="$(sed -n 's/^frames \([0-9]*\) in .*/\1/p' <<<"$frames_line")"
  work="$(grep -o 'Composition work of the last .*' "$dir/client.log" | tail -n 1 || true)"
  draws="$(sed -n 's/.*), \([0-9]*\) draws .*/\1/p' <<<"$work")"
  clears="$(sed -n 's/.*), \([0-9]*\) clears .*/\1/p' <<<"$work")"
  fills="$(grep -o 'Passthrough eye fills: .*' "$dir/client.log" | tail -n 1 || true)"
  fill_count="$(sed -n 's/^Passthrough eye fills: \([0-9]*\).*/\1/p' <<<"$fills")"
  if [ -n "$fill_count" ] && [ -n "$frames" ] && [ "$frames" -gt 0 ]; then
    fills_per_frame="$(awk -v f="$fill_count" -v n="$frames" 'BEGIN { printf "%.3f", f / n }')"
    fills="$fills ($fills_per_frame per frame ended)"
  fi
  echo "windowed_hello_xr: $label: $frames_line (load average before: $load; exit $status)"
  echo "windowed_hello_xr: $label: ${work:-no composition work line}${fills:+; $fills}"
  rm -rf "$dir" 2>/dev/null || true
}

declare -A sum_room sum_bare sum_ratio sum_draws sum_fills counted
for client in $clients; do
  sum_room[$client]=0 sum_bare[$client]=0 sum_ratio[$client]=0 sum_draws[$client]=0 sum_fills[$client]=0
  counted[$client]=0
done
for pair in $(seq 1 "$pairs"); do
  order=(1 0)
  if [ $((pair % 2)) = 0 ]; then
    order=(0 1)
  fi
  for client in $clients; do
    name="$(client_label "$client")"
    room_rate="" bare_rate="" room_draws="" room_clears="" room_fills=""
    for room in "${order[@]}"; do
      run_alpha_once "pair $pair, $name, $([ "$room" = 1 ] && echo "with the room" || echo "without the room")" \
        "$room" "$client"
      if [ "$room" = 1 ]; then
        room_rate="$rate" room_draws="$draws" room_clears="$clears" room_fills="$fills_per_frame"
      else
        bare_rate="$rate"
      fi
    done
    if [ -n "$room_rate" ] && [ -n "$bare_rate" ]; then
      ratio="$(awk -v a="$room_rate" -v b="$bare_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
      echo "windowed_hello_xr: pair $pair, $name: with the room $room_rate frames/s, without $bare_rate frames/s," \
        "ratio ${ratio}x (goal >= 0.8x); with the room ${room_draws:-?} draws and ${room_clears:-?} clears in the" \
        "last frame (goal: 1 draw per eye), ${room_fills:-?} eye fills per frame"
      sum_room[$client]="$(awk -v s="${sum_room[$client]}" -v a="$room_rate" 'BEGIN { print s + a }')"
      sum_bare[$client]="$(awk -v s="${sum_bare[$client]}" -v a="$bare_rate" 'BEGIN { print s + a }')"
      sum_ratio[$client]="$(awk -v s="${sum_ratio[$client]}" -v a="$ratio" 'BEGIN { print s + a }')"
      sum_draws[$client]="$(awk -v s="${sum_draws[$client]}" -v a="${room_draws:-0}" 'BEGIN { print s + a }')"
      sum_fills[$client]="$(awk -v s="${sum_fills[$client]}" -v a="${room_fills:-0}" 'BEGIN { print s + a }')"
      counted[$client]=$((counted[$client] + 1))
    fi
  done
done
for client in $clients; do
  if [ "${counted[$client]}" -gt 0 ]; then
    awk -v name="$(client_label "$client")" -v n="${counted[$client]}" -v w="${sum_room[$client]}" \
      -v b="${sum_bare[$client]}" -v r="${sum_ratio[$client]}" -v d="${sum_draws[$client]}" \
      -v f="${sum_fills[$client]}" \
      'BEGIN { printf "windowed_hello_xr: %s, mean of %d pairs: with the room %.1f frames/s, without %.1f " \
               "frames/s, ratio %.2fx; with the room %.1f draws in the last frame, %.3f eye fills per frame\n",
               name, n, w / n, b / n, r / n, d / n, f / n }'
  fi
done
