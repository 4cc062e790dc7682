#!/usr/bin/env bash
# Every C and C++ source of the build in ${BUILD_DIR:-build} checked by clang,
# syntax only: a line that g++ accepts and clang refuses stops the README's
# clang builds (the sanitizer builds and the fuzz targets) long after the
# g++ build has passed. Run after scripts/build.sh: it reads the build's
# compile_commands.json and the headers the build generates. Goes through
# ccache when present, so that only sources whose inputs changed are checked
# again (ccache keeps clang's verdict).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang: $build/compile_commands.json is missing (run scripts/build.sh first)" >&2
  exit 1
fi
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="ccache"
  export CCACHE_BASEDIR="$root"
fi

exec python3 - "$build/compile_commands.json" "${JOBS:-$(nproc)}" "$launcher" <<'EOF'
import concurrent.futures
import json
import shlex
import subprocess
import sys

commands_file, jobs, launcher = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# Arguments that name outputs or dependency files: a syntax check writes none.
dropped_with_value = {"-o", "-MF", "-MT", "-MQ"}
dropped = {"-c", "-MD", "-MMD"}


def check(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    compiler = "clang" if entry["file"].endswith(".c") else "clang++"
    out = [compiler]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in dropped_with_value:
            skip = True
        elif a not in dropped:
            out.append(a)
    # Errors only: clang's warnings differ from g++'s and are not this check's.
    out += ["-fsyntax-only", "-w"]
    if launcher:
        out.insert(0, launcher)
    result = subprocess.run(out, cwd=entry["directory"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    return entry["file"], result.returncode, result.stdout


entries = json.load(open(commands_file))
failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, code, text in pool.map(check, entries):
        if code != 0:
            failed.append(name)
            sys.stderr.write(text)
if failed:
    sys.stderr.write("clang: %d of %d sources do not compile with clang:\n" % (len(failed), len(entries)))
    for name in failed:
        sys.stderr.write("  %s\n" % name)
    sys.exit(1)
print("clang: %d sources compile with clang (syntax checked)" % len(entries))
EOF
