#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the main job need.
# Non-interactive and idempotent: when everything is present it only checks and exits.
#
#   scripts/install-deps.sh           what the build and the main job need
#   scripts/install-deps.sh --tests   that, and what only the tests and CI use
#                                     (clang and its fuzzer runtime, for the fuzz targets;
#                                     perf, for bench/windowed_hello_xr/profile.sh)
set -euo pipefail

with_tests=0
for argument in "$@"; do
  case "$argument" in
    --tests) with_tests=1 ;;
    *) echo "install-deps: unknown option $argument (--tests is the only one)" >&2; exit 1 ;;
  esac
done

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache lld pkg-config git python3
  # ss, which names the holder of the environment server's port in the main job
  iproute2
  googletest libgtest-dev libgmock-dev
  # OpenXR loader, headers and the hello_xr client
  libopenxr-loader1 libopenxr-dev libopenxr-utils
  # Vulkan on the lavapipe software driver, shader tools, reflection
  libvulkan-dev mesa-vulkan-drivers vulkan-tools vulkan-validationlayers
  glslang-tools glslc spirv-tools libspirv-cross-c-shared-dev
  # display, window, UI (xwd, xdotool and xwininfo also take the window's picture in docs/)
  xvfb xauth x11-utils x11-apps xdotool libsdl2-dev libimgui-dev fonts-dejavu-core
  # RPC and serialisation
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libabsl-dev libre2-dev libc-ares-dev zlib1g-dev
  # other libraries
  libssl-dev libcurl4-openssl-dev libnghttp2-dev liblz4-dev libxxhash-dev liblzma-dev uuid-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libfmt-dev nlohmann-json3-dev libjsoncpp-dev rapidjson-dev
  libboost-dev libboost-filesystem-dev libboost-context-dev libglm-dev
  libgoogle-glog-dev libgflags-dev libdouble-conversion-dev libevent-dev
  libiberty-dev
  # the engine client's watchdog and crash reports print every thread's stack
  gdb
  # data forwarding talks to a headset through adb
  adb
  # the tool UI's file dialog
  zenity
  # the HTTP transport's trust roots and its tests' HTTP/2 server, load tool and certificates
  ca-certificates openssl nghttp2-server nghttp2-client
  # the analytics graph store's schema model, compiled at build time
  flatbuffers-compiler libflatbuffers-dev
)
if [ "$with_tests" -eq 1 ]; then
  # libFuzzer and the sanitizer runtimes of the fuzz targets under fuzz/
  PACKAGES+=(clang libclang-rt-14-dev)
  # perf, which the windowed benchmark's profile script samples hello_xr with
  PACKAGES+=(linux-perf)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
