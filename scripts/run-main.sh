#!/usr/bin/env bash
# The main job: installs what is missing, builds the tree (the runtime, the
# environment server and the tests), starts `ambrel` with the bundled scene and
# runs OpenXR applications on the runtime through the OpenXR loader: our
# loader client, then Debian's hello_xr in the alpha-blend mode, `ambrel`
# streaming the room. hello_xr 1.0.20 clears its images to an opaque colour and
# submits them without the blend flag, so its projection covers the room: the
# window shows hello_xr's grey-teal background and cubes, not the room (the README's
# window client in its alpha mode shows the room through its pixels).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

# ---- Environment server: ambrel with the bundled scene ---------------------
# Serves the bundled room (floor, walls, a table, a couch) on port 33792 for
# the runtime (a port already held stops the job with a line naming its
# holder); stopped when this script ends (a later block that sets its
# own EXIT trap should call stop_ambrel from it). Output: $build/ambrel-main.log
ambrel_scene="$root/server/scenes/living_room.json"
ambrel_log="$build/ambrel-main.log"
ambrel_port=33792
# What listens on a local TCP port, in the words of the tests' port check:
# "port N is held by process PID (its command line)"; nothing when it is free.
port_holder() {
  local line pid
  line="$(ss -Hltnp "sport = :$1" 2>/dev/null | head -n 1)" || true
  [ -n "$line" ] || return 0
  pid="$(printf '%s\n' "$line" | grep -oE 'pid=[0-9]+' | head -n 1 | cut -d= -f2)" || true
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ]; then
    echo "port $1 is held by process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" | sed 's/ $//'))"
  else
    echo "port $1 is held by a listening socket of no process visible here"
  fi
}
holder="$(port_holder "$ambrel_port")"
if [ -n "$holder" ]; then
  echo "main: ambrel cannot serve: $holder" >&2
  exit 1
fi
"$build/server/ambrel" "$ambrel_scene" >"$ambrel_log" 2>&1 &
ambrel_pid=$!
stop_ambrel() { kill "$ambrel_pid" 2>/dev/null || true; wait "$ambrel_pid" 2>/dev/null || true; }
trap stop_ambrel EXIT
for _ in $(seq 1 100); do
  grep -q "Server started on" "$ambrel_log" && break
  if ! kill -0 "$ambrel_pid" 2>/dev/null; then
    cat "$ambrel_log"
    holder="$(port_holder "$ambrel_port")"
    echo "main: ambrel did not start${holder:+: $holder}" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "Server started on" "$ambrel_log"; then
  cat "$ambrel_log"
  echo "main: ambrel did not report its start" >&2
  exit 1
fi
grep "Server started on" "$ambrel_log" | sed 's/^/main: ambrel: /'
echo "main: ambrel serves $ambrel_scene (log $ambrel_log)"
# ---- end of environment server block ---------------------------------------

export XR_RUNTIME_JSON="$build/runtime/tessaly_runtime.json"
echo "main: runtime manifest $XR_RUNTIME_JSON"

# What the loader sees of the runtime: openxr_runtime_list creates an instance,
# prints the system and the instance extensions; the runtime names itself and
# its version in its set-up line.
runtime_list="$(openxr_runtime_list 2>&1)" || true
printf '%s\n' "$runtime_list" | grep -v '^\[Tessaly\]' | sed 's/^/main: openxr_runtime_list: /' || true
printf '%s\n' "$runtime_list" | grep -m1 'Set up XrApiLayers' | sed 's/^.*\] Set up/main: runtime: Set up/' || true

# The runtime's answers to an application, through the loader: its name and
# version, the head-mounted system, the stereo views and blend modes.
api_client="$build/runtime/tests/api_stack/tessaly_api_client"
if [ -x "$api_client" ]; then
  "$api_client" system 2>/dev/null | sed 's/^/main: api client: /' || true
fi

# A small OpenXR program of ours, run through the real loader: the loader finds
# the runtime through the manifest and negotiates with it; the program prints
# what the runtime answered.
client="$build/runtime/tests/loader/tessaly_loader_client"
echo "main: running $client through the OpenXR loader"
output="$(XR_LOADER_DEBUG=info "$client" 2>&1)" || true
printf '%s\n' "$output" | grep -v '\] *\[-\] ' || true
if printf '%s\n' "$output" | grep -q "succeeded loading runtime defined in manifest file $XR_RUNTIME_JSON using interface version 1"; then
  echo "main: the loader found the runtime and negotiated with it"
else
  echo "main: the loader did not negotiate with the runtime" >&2
  exit 1
fi

# ---- hello_xr on the runtime -------------------------------------------------
# Debian's hello_xr renders with Vulkan (XR_KHR_vulkan_enable2) on the runtime
# in its default windowed mode, through the real loader: the runtime opens its
# desktop window "Tessaly" and shows the composited view beside its tool
# windows. hello_xr asks for the alpha-blend environment mode (-bm AlphaBlend,
# offered with composition/alpha_blend_enabled): the runtime connects to ambrel
# and puts the streamed room behind hello_xr's layer, where it would show
# through transparent pixels; Debian's hello_xr 1.0.20 has none (it clears to
# opaque grey-teal without the blend flag), so the room is hidden and not drawn.
# hello_xr leaves its frame loop when its input ends or when the session ends
# (closing the window asks the session to exit).
#  - With a display (DISPLAY set): it runs until the window is closed; its
#    input is held open until then.
#  - Without one: it runs on Xvfb and its input is held open until the runtime
#    has ended 300 frames (at most ${HELLO_XR_SECONDS:-240} seconds), so that
#    CI and scripts end by themselves.
# Output and the runtime's log: $build/hello_xr-main.log
hx_dir="$(mktemp -d)"
hx_holder=""
stop_holder() { if [ -n "$hx_holder" ]; then kill "$hx_holder" 2>/dev/null || true; wait "$hx_holder" 2>/dev/null || true; fi; }
trap 'stop_holder; stop_ambrel; rm -rf "$hx_dir"' EXIT
printf '{ "log_level": "verbose", "composition": { "alpha_blend_enabled": true } }\n' >"$hx_dir/config.json"
hx_log="$build/hello_xr-main.log"
hx_cmd=(hello_xr -g Vulkan2 -bm AlphaBlend)
if [ -n "${DISPLAY:-}" ]; then
  hx_until_closed=1
  echo "main: running ${hx_cmd[*]} on the runtime in its window on display $DISPLAY until you close the window \"Tessaly\" (or press Ctrl+C here)"
else
  hx_until_closed=0
  hx_cmd=(xvfb-run -a -s "-screen 0 1920x1440x24" "${hx_cmd[@]}")
  echo "main: no display: running ${hx_cmd[*]} on the runtime on Xvfb for 300 frames; it stops by itself (Ctrl+C stops it sooner)"
fi
hx_status=0
hx_frames() { grep -oE 'frameIndex [0-9]+: creationTime' "$hx_log" 2>/dev/null | sort -u | wc -l; }
hold_input() {
  local waited=0
  while [ "$(hx_frames)" -lt 300 ] && [ "$waited" -lt "${HELLO_XR_SECONDS:-240}" ]; do
    sleep 1
    waited=$((waited + 1))
  done
}
: >"$hx_log"
# hello_xr reads its input from a pipe that a holder keeps open: for the
# frames above, or (with a display) until hello_xr has ended.
mkfifo "$hx_dir/input"
if [ "$hx_until_closed" -eq 1 ]; then
  (exec sleep infinity) >"$hx_dir/input" &
else
  hold_input >"$hx_dir/input" &
fi
hx_holder=$!
HOME="$hx_dir" XDG_DATA_HOME="$hx_dir" XDG_RUNTIME_DIR="$hx_dir" \
  VEXA_TESSALY_CONFIG_JSON="$hx_dir/config.json" "${hx_cmd[@]}" <"$hx_dir/input" >"$hx_log" 2>&1 || hx_status=$?
stop_holder
hx_holder=""
hx_frame_count="$(hx_frames)"
# Until the room's first frame has arrived the passthrough layer has no image
# yet; the compositor says so once, and that line is not a failure.
hx_error_lines() {
  grep -E '\]\[E\]\[|\[Error|Validation Error|VUID-' "$hx_log" |
    grep -v 'Checked: subImage.swapchain == XR_NULL_HANDLE' || true
}
hx_errors="$(hx_error_lines | wc -l)"
grep -v '^\[Tessaly\]' "$hx_log" | grep -E 'Instance RuntimeName|System Properties|Using device|Creating swapchain' |
  sed 's/^/main: hello_xr: /' || true
grep -m1 'Vulkan physical device' "$hx_log" | sed 's/^.*\] /main: runtime: /' || true
grep -E 'Desktop window "Tessaly" created|\[XrApiLayerDebugWindowVulkan\] Swapchain created' "$hx_log" | head -2 |
  sed 's/^.*\] /main: runtime: /' || true
grep -E 'Environment Blend Mode \(XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND\) : \(Selected\)' "$hx_log" | head -1 |
  sed 's/^.*\] */main: hello_xr: /' || true
grep -m1 'connected to passthrough' "$ambrel_log" | sed 's/^/main: ambrel: /' || true
echo "main: hello_xr exited with status $hx_status after $hx_frame_count frames composited, $hx_errors error lines"
hx_frames_wanted=300
if [ "$hx_until_closed" -eq 1 ]; then hx_frames_wanted=1; fi
if [ "$hx_status" -ne 0 ] || [ "$hx_frame_count" -lt "$hx_frames_wanted" ] || [ "$hx_errors" -ne 0 ]; then
  hx_error_lines | head -20 >&2
  echo "main: hello_xr did not run cleanly on the runtime (log $hx_log)" >&2
  exit 1
fi
if [ "$hx_until_closed" -eq 1 ]; then
  echo "main: the window was closed; hello_xr ended its session and stopped cleanly"
else
  echo "main: hello_xr ran its frame loop on the runtime and stopped cleanly"
fi
