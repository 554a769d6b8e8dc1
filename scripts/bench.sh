#!/usr/bin/env bash
# Builds (installing what is missing) and runs the host-overhead benchmarks:
# the C++ one (R1, R3, R4 and instructions per call under callgrind) and the
# Python one (R2). See bench/README.md. Not part of scripts/test.sh.
#   scripts/bench.sh                     build/ via scripts/setup.sh, then both
#   scripts/bench.sh --no-instructions   skip the callgrind run (a few minutes)
#   ZEB_BUILD_DIR=<dir> scripts/bench.sh an existing build directory instead
#                                        (not a sanitizer build)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

instructions=1
for arg in "$@"; do
    case "$arg" in
        --no-instructions) instructions=0 ;;
        *) echo "usage: $0 [--no-instructions]" >&2; exit 2 ;;
    esac
done

if [[ -n "${ZEB_BUILD_DIR:-}" ]]; then
    BUILD_DIR="$(cd "$ZEB_BUILD_DIR" && pwd)"
else
    scripts/setup.sh
    BUILD_DIR="$ROOT/build"
fi
cache="$BUILD_DIR/CMakeCache.txt"
if [[ ! -f "$cache" ]]; then
    echo "$BUILD_DIR is not a configured build directory" >&2
    exit 2
fi
# Instrumented code would measure the sanitizers, not the library.
if grep -Eq '^ZEB_SANITIZE:[A-Z]+=' "$cache" && ! grep -Eiq '^ZEB_SANITIZE:[A-Z]+=(OFF|FALSE|NO|N|0|)$' "$cache"; then
    echo "$BUILD_DIR is a sanitizer build; the benchmarks need a normal one (build/)" >&2
    exit 2
fi
# The benchmarks are off by default (scripts/setup.sh leaves them out):
# configure them in only when they are off in this build.
if ! grep -Eiq '^ZEB_BUILD_BENCH:BOOL=(ON|TRUE|YES|Y|1)$' "$cache"; then
    cmake -S . -B "$BUILD_DIR" -DZEB_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target zeb_bench_host zeb_bench_twins

args=()
if ((instructions)); then
    if ! command -v valgrind >/dev/null; then
        SUDO=""
        [[ $(id -u) -eq 0 ]] || SUDO=sudo
        $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind || true
    fi
    command -v valgrind >/dev/null && args+=(--instructions)
fi

# Launches inline, vendor functions return at once: only the library and the
# adapter are measured. No package search paths, no log.
export QELTRIX_QUEUE_MODE=sync VEXA_NULL_MODE=1
unset TEVRAN_CUSTOM_OPP_PATH TEVRAN_OPP_PATH TEVRAN_LOG_LEVEL TEVRAN_LOG_FILE
echo "==== uptime: $(uptime)"
"$BUILD_DIR/bench/zeb_bench_host" "${args[@]}"
echo
ZEB_BUILD_DIR="$BUILD_DIR" .venv/bin/python bench/host_overhead.py
