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
