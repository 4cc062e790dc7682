#!/usr/bin/env bash
# The main job: installs what is missing, builds the runtime and the environment
# server, starts `ambrel` with the bundled scene and runs an OpenXR application
# on the runtime through the OpenXR loader.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

# ---- Environment server: ambrel with the bundled scene ---------------------
# Serves the bundled room (floor, walls, a table, a couch) on 127.0.0.1:33792
# for the runtime; stopped when this script ends (a later block that sets its
# own EXIT trap should call stop_ambrel from it). Output: $build/ambrel-main.log
ambrel_scene="$root/server/scenes/living_room.json"
ambrel_log="$build/ambrel-main.log"
"$build/server/ambrel" "$ambrel_scene" >"$ambrel_log" 2>&1 &
ambrel_pid=$!
stop_ambrel() { kill "$ambrel_pid" 2>/dev/null || true; wait "$ambrel_pid" 2>/dev/null || true; }
trap stop_ambrel EXIT
for _ in $(seq 1 100); do
  grep -q "Server started on" "$ambrel_log" && break
  if ! kill -0 "$ambrel_pid" 2>/dev/null; then
    cat "$ambrel_log"
    echo "main: ambrel did not start" >&2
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
