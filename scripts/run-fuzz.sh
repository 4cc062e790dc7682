#!/usr/bin/env bash
# The libFuzzer targets under fuzz/, built with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in ${FUZZ_BUILD_DIR:-build-fuzz}.
#
#   scripts/run-fuzz.sh                    every target over its seed corpus once
#                                          (the regression run CI makes; seconds)
#   scripts/run-fuzz.sh <target> [seconds] fuzz one target (default 600 s); new
#                                          inputs go to <build>/corpus/<target>,
#                                          a crashing input to <build>/crash-*
# Targets: zstd_decompress_fuzz zstd_stream_fuzz zstd_round_trip_fuzz
#          scene_reader_fuzz configuration_reader_fuzz
#          ktq_reader_fuzz layout_json_fuzz session_capture_replay_fuzz
#          ktx_upload_fuzz jpeg_decode_fuzz anchor_file_fuzz gesture_file_fuzz preference_file_fuzz
#          hand_mesh_file_fuzz zstd_dictionary_fuzz
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(zstd_decompress_fuzz zstd_stream_fuzz zstd_round_trip_fuzz scene_reader_fuzz configuration_reader_fuzz)
targets+=(ktq_reader_fuzz layout_json_fuzz)  # the recording-file reader and layouts from JSON
targets+=(session_capture_replay_fuzz)         # the runtime's reading of a capture recording
# Readers of texture, image, anchor, gesture and preference files.
targets+=(ktx_upload_fuzz jpeg_decode_fuzz anchor_file_fuzz gesture_file_fuzz preference_file_fuzz)
targets+=(hand_mesh_file_fuzz zstd_dictionary_fuzz)  # hand-mesh files; Zstandard dictionaries

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSALY_FUZZ=ON -DTESSALY_BUILD_TESTS=OFF -DTESSALY_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
fi
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" --target fuzzers

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ $# -eq 0 ]; then
  for target in "${targets[@]}"; do
    seeds=("$root/fuzz/corpus/$target"/*)
    # Each seed once; a failure prints the input's name and the report.
    "$build/fuzz/$target" -runs=0 "${seeds[@]}" >"$build/$target.log" 2>&1 ||
      { cat "$build/$target.log" >&2; echo "fuzz: $target failed on its corpus" >&2; exit 1; }
    echo "fuzz: $target: ${#seeds[@]} seed inputs pass"
  done
  exit 0
fi

target="$1"
seconds="${2:-600}"
mkdir -p "$build/corpus/$target"
cd "$build"
# The targets' own output (log lines of the code under test) is closed.
exec "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=60 -rss_limit_mb=2048 -close_fd_mask=1 \
  "$build/corpus/$target" "$root/fuzz/corpus/$target"
