#!/usr/bin/env bash
# Runs the C++ test executables of a ThreadSanitizer build (scripts/setup.sh
# --tsan), each once, in one process: the stand-ins' tests (queue, allocator,
# recycler, executors, threads that end with launches queued), the frame's
# tests (handler pool, launches from several threads on both devices) and the
# load/unload tests. A race report fails the executable (exit code 66).
#   scripts/tsan_tests.sh [build folder, default build-tsan]
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build-tsan}" && pwd)"
export ZEB_BUILD_DIR="$BUILD"
# scripts/tsan.supp: one report that comes from libtorch not being
# instrumented, and why.
export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp ${TSAN_OPTIONS:-}"
status=0
for exe in platform_tests zeb_tests zeb_load_tests; do
    echo "---- $exe"
    if [[ ! -x "$BUILD/bin/$exe" ]]; then
        echo "$BUILD/bin/$exe is missing" >&2
        status=1
        continue
    fi
    "$BUILD/bin/$exe" --gtest_brief=1 || status=1
done
exit $status
