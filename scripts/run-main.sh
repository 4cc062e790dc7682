#!/usr/bin/env bash
# The main job: installs what is missing, builds the runtime and the environment
# server, starts `ambrel` with the bundled scene and runs an OpenXR application
# on the runtime through the OpenXR loader.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

export XR_RUNTIME_JSON="$build/runtime/tessaly_runtime.json"
echo "main: runtime manifest $XR_RUNTIME_JSON"

# What the loader sees of the runtime.
XR_LOADER_DEBUG=info openxr_runtime_list || true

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
