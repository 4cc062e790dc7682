#!/usr/bin/env bash
# Makes docs/window.png, the picture of the desktop window that the README
# shows, from a real run: installs what is missing, builds the runtime, the
# environment server and the window tests' client application, starts `ambrel`
# with the bundled room and runs that client in its alpha mode on the runtime
# in its window on an X server of its own (Xvfb, 1920x1440), with
# "composition/alpha_blend_enabled" on, as the main job does. The client leaves
# its eye images transparent and shows a panel three quarters opaque in front
# of the head (Debian's hello_xr clears its images opaque, which would hide the
# room). Once the room's frames are streaming and the window has drawn a few
# hundred frames, xwd takes the window and scripts/xwd-to-png.py writes it as
# PNG; then the client's input is closed, it ends its session, and the server
# and the X server are stopped. The picture is written only when the client
# stopped cleanly and the runtime filled frames of the room into its eye
# images.
#
#   scripts/make-window-picture.sh            writes docs/window.png
#   scripts/make-window-picture.sh FILE.png   writes FILE.png instead
#
# The runtime's user data starts settled in a folder of the run's own (no
# greeting, no tips, the default layout), so the picture does not depend on
# the settings of whoever runs it. `ambrel` serves on its fixed port 33792;
# where unprivileged namespaces are available the run takes a network of its
# own (only its loopback), so that another program holding that port does
# not stop it, and nothing of the run reaches the machine's network.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
output="$(realpath -m "${1:-$root/docs/window.png}")"
frames_wanted=300

if [ -z "${TESSALY_PICTURE_IN_OWN_NETWORK:-}" ]; then
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh" SIMULATOR ambrel tessaly_window_client
  if unshare --map-root-user --net true 2>/dev/null; then
    exec unshare --map-root-user --net env TESSALY_PICTURE_IN_OWN_NETWORK=1 "$0" "$output"
  fi
  echo "picture: no network namespace here: ambrel serves on the machine's loopback"
else
  ip link set lo up
fi

work="$(mktemp -d)"
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
fail() {
  echo "picture: $1" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    echo "---- the end of $(basename "$log")" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds="$1" waited=0
  shift
  until "$@"; do
    [ "$waited" -lt "$((seconds * 10))" ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# ---- the X server: Xvfb on a free display, which it names once it listens
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1440x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 display_number <"$work/display" || fail "Xvfb did not start"
export DISPLAY=":$display_number"

# ---- the environment server with the bundled room
"$build/server/ambrel" "$root/server/scenes/living_room.json" >"$work/ambrel.log" 2>&1 &
pids+=($!)
wait_for 60 grep -q "Server started on" "$work/ambrel.log" || fail "ambrel did not start"

# ---- the client on the runtime, its input held open until the picture is taken
home="$work/home"
persist="$home/VexaXR/Tessaly"
mkdir -p "$persist"
printf '{ "log_level": "verbose", "composition": { "alpha_blend_enabled": true } }\n' >"$work/config.json"
run_in_home() {
  HOME="$home" XDG_DATA_HOME="$home" XDG_RUNTIME_DIR="$work" VEXA_TESSALY_CONFIG_JSON="$work/config.json" \
    XR_RUNTIME_JSON="$build/runtime/tessaly_runtime.json" "$@"
}
# Settled user data: the running version's greeting seen and the tips off.
# The runtime names its version when the loader first talks to it ("Set up
# XrApiLayers (Product Flavor Public, Version 1.72.0, ...)"); its user data
# keeps it as "1.72.0 (Public)".
version="$(run_in_home openxr_runtime_list 2>&1 |
  sed -n 's/.*Set up XrApiLayers (Product Flavor \([^,]*\), Version \([^,]*\),.*/\2 (\1)/p' | head -n 1)"
[ -n "$version" ] || fail "the runtime did not name its version to openxr_runtime_list"
printf '{ "version": "%s", "tips": { "disabled": true } }\n' "$version" >"$persist/persistent_data.json"
mkfifo "$work/input"
(exec sleep infinity) >"$work/input" &
input_holder=$!
pids+=("$input_holder")
client="$build/runtime/tests/window/tessaly_window_client"
run_in_home "$client" alpha <"$work/input" >"$work/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")

window_id() { xdotool search --name '^Tessaly$' 2>/dev/null | head -n 1; }
window_open() { [ -n "$(window_id)" ]; }
wait_for 120 window_open || fail "the window \"Tessaly\" did not open"
wait_for 120 grep -q "connected to passthrough" "$work/ambrel.log" || fail "the runtime did not connect to ambrel"
# The frames the runtime has ended (its verbose log names each one).
frames_ended() { grep -c "frameIndex [0-9]*: creationTime" "$work/client.log" || true; }
frames_at_connection="$(frames_ended)"
enough_frames() { [ "$(frames_ended)" -ge "$((frames_at_connection + frames_wanted))" ]; }
wait_for 600 enough_frames || fail "the runtime did not end $frames_wanted frames after the room began to stream"
kill -0 "$client_pid" 2>/dev/null || fail "the client ended before the picture was taken"
# Back from the wall in front to the middle of the room: S held in the window
# until the head, which the client prints with each frame ("HEAD x y z"), is
# a metre behind where it began; then as many frames again.
head_back() {
  grep '^FRAME ' "$work/client.log" | tail -n 1 | awk '$7 >= 1.0 { found = 1 } END { exit !found }'
}
window="$(window_id)"
xdotool windowfocus --sync "$window" || fail "xdotool could not focus the window"
xdotool keydown s || fail "xdotool could not hold S"
moved=0
wait_for 60 head_back && moved=1
xdotool keyup s || true
[ "$moved" -eq 1 ] || fail "the head did not move back with S held"
frames_at_connection="$(frames_ended)"
wait_for 600 enough_frames || fail "the runtime did not end $frames_wanted frames after the head moved"
kill -0 "$client_pid" 2>/dev/null || fail "the client ended before the picture was taken"

# ---- the picture: the window as the X server holds it
xwd -silent -id "$window" -out "$work/window.xwd" || fail "xwd could not take the window"
python3 "$root/scripts/xwd-to-png.py" "$work/window.xwd" "$work/window.png" || fail "the window could not be written as PNG"
geometry="$(xwininfo -id "$window" | sed -n 's/^ *-geometry *//p')"

# ---- the end: the client's input closes and it ends its session; the room was
# composited if the runtime filled passthrough frames into its eye images
kill "$input_holder"
client_status=0
wait_for 120 eval '! kill -0 "$client_pid" 2>/dev/null' || fail "the client did not end after its input closed"
wait "$client_pid" || client_status=$?
[ "$client_status" -eq 0 ] || fail "the client ended with status $client_status"
grep -q "^CLEAN EXIT" "$work/client.log" || fail "the client did not end cleanly"
fills="$(sed -n 's/.*Passthrough eye fills: \([0-9]*\).*/\1/p' "$work/client.log" | tail -n 1)"
[ "${fills:-0}" -gt 0 ] || fail "the runtime filled no passthrough frame of the room into its eye images"
mkdir -p "$(dirname "$output")"
mv "$work/window.png" "$output"
echo "picture: $output: the window \"Tessaly\" ($geometry) after $frames_wanted frames of the client over the room ($fills passthrough eye fills)"
