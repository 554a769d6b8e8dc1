#!/usr/bin/env bash
# Runs the C++ test executables of a build folder, each once, every test in
# one process (CTest starts a process per test, which costs a torch load
# each): the stand-ins' tests, the frame's tests and the load/unload tests.
# Tests that must run alone start themselves as children. In the normal
# build the compile-rejection tests run too, through CTest. Two lanes
# run side by side (the frame's tests, and everything else); each lane's
# output is printed when it ends.
#   scripts/cpp_tests.sh [build folder, default build]
# In a ThreadSanitizer build a race report fails the executable (exit code
# 66); scripts/tsan.supp holds the one report that comes from libtorch not
# being instrumented, and why.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
export ZEB_BUILD_DIR="$BUILD"
export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp ${TSAN_OPTIONS:-}"
LOGS="$(mktemp -d)"
trap 'rm -rf "$LOGS"' EXIT

run_exe() {
    local exe="$1"
    echo "---- $exe"
    if [[ ! -x "$BUILD/bin/$exe" ]]; then
        echo "$BUILD/bin/$exe is missing"
        return 1
    fi
    # A hang fails the run instead of holding it to CI's time limit.
    timeout --signal=ABRT 900 "$BUILD/bin/$exe" --gtest_brief=1 --gtest_filter='-*Child.*'
}

# Only the normal build has them (a sanitizer build compiles the same code);
# there they must be found, so that a renamed test cannot drop out silently.
compile_tests() {
    local filter='^(FrameArgKind|VendorArgList)\.'
    grep -q '^ZEB_SANITIZE:STRING=OFF$' "$BUILD/CMakeCache.txt" || return 0
    if ! ctest --test-dir "$BUILD" -N -R "$filter" | grep -q 'Total Tests: [1-9]'; then
        echo "no compile-rejection tests in $BUILD"
        return 1
    fi
    echo "---- compile-rejection tests"
    ctest --test-dir "$BUILD" --output-on-failure -R "$filter"
}

lane_frame() { run_exe zeb_tests; }
lane_rest() {
    local status=0
    run_exe platform_tests || status=1
    run_exe zeb_load_tests || status=1
    compile_tests || status=1
    return $status
}

lane_frame >"$LOGS/frame" 2>&1 &
frame=$!
lane_rest >"$LOGS/rest" 2>&1 &
rest=$!
status=0
wait $rest || status=1
cat "$LOGS/rest"
wait $frame || status=1
cat "$LOGS/frame"
exit $status
