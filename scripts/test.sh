#!/usr/bin/env bash
# CI (.ci/run runs exactly this). Cheap checks first, before anything is
# compiled; then one build, build/, which the demo, the examples, the C++ and
# Python tests, the installed-platform check and the wheel all use; then the
# AddressSanitizer + UBSan build and the ThreadSanitizer build with their
# tests. Prints a table of stage times at the end; exits non-zero when any
# stage fails.
#
# Adding a stage: one `stage "<name>" <command...>` line where it belongs
# (a stage that needs build/ goes after "build"; name the stages it needs
# with `after "<stage>" ... &&` when it must not run without them).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="$(nproc)"
RUN_START=$SECONDS
names=()
results=()
seconds=()
cpus=()

# CPU seconds (user + system) of every finished child so far, into CPU: on
# a machine shared with other work, a stage's CPU time says more than its
# wall time. (`times` must run in this shell, not in a subshell.)
TIMES_FILE="$(mktemp)"
trap 'rm -f "$TIMES_FILE"' EXIT
CPU=0
children_cpu() {
    local self children
    times >"$TIMES_FILE"
    { read -r self; read -r children; } <"$TIMES_FILE"
    CPU=$(awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%d", t }' \
        <<<"$children")
}

stage() {
    local name="$1"
    shift
    echo "==== $name"
    local start=$SECONDS cpu_start result=passed
    children_cpu
    cpu_start=$CPU
    "$@" || result=FAILED
    children_cpu
    names+=("$name")
    results+=("$result")
    seconds+=($((SECONDS - start)))
    cpus+=($((CPU - cpu_start)))
    echo "==== $name: $result ($((SECONDS - start)) s)"
}

# True when every named stage ran and passed; otherwise the stage that needs
# them is listed as skipped.
after() {
    local need i
    for need in "$@"; do
        for i in "${!names[@]}"; do
            [[ "${names[$i]}" == "$need" && "${results[$i]}" == passed ]] && continue 2
        done
        return 1
    done
}

skipped() {
    names+=("$1")
    results+=("skipped")
    seconds+=(0)
    cpus+=(0)
    echo "==== $1: skipped (needs a stage that failed)"
}

report() {
    local i failed=0
    printf '\n%-32s %-8s %8s %8s\n' "stage" "result" "wall s" "CPU s"
    for i in "${!names[@]}"; do
        printf '%-32s %-8s %8d %8d\n' "${names[$i]}" "${results[$i]}" "${seconds[$i]}" "${cpus[$i]}"
        [[ "${results[$i]}" == passed ]] || failed=1
    done
    children_cpu
    printf '%-32s %-8s %8d %8d\n' "total" "" $((SECONDS - RUN_START)) "$CPU"
    if ((failed)); then
        echo "FAILED"
        exit 1
    fi
    echo "all tests passed"
}

# Every build of this run goes through ccache (build-ccache/, like any
# build folder outside git): a stage that builds a copy of the tree reuses
# what build/ compiled when it sets CCACHE_BASEDIR to its copy's root.
# Sources that use the precompiled torch header are not shared that way.
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_DIR="${CCACHE_DIR:-$ROOT/build-ccache}" CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

# Every build folder this run makes uses Ninja when it is there (the
# packaging and new-operator checks configure folders of their own).
if [[ -z "${CMAKE_GENERATOR:-}" ]] && ninja --version >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
fi

# ---- cheap checks: nothing compiled yet
stage "packages and venv" scripts/setup.sh --deps
# Formatting is checked, not applied (scripts/format.sh applies it).
stage "format" scripts/format.sh --check
# Every file that follows from csrc/plugin/operators.toml, the reference's
# renderings and the README's operators table included.
stage "generated files" .venv/bin/python scripts/gen_operators.py --check

# ---- build/ and everything that uses it
stage "build" scripts/setup.sh
if ! after "build"; then
    report
fi
# The README's demo, so that CI sees it pass too: what scripts/demo.sh runs
# after its setup, which the build stage has just done.
stage "demo" .venv/bin/python examples/demo.py
# The compile-and-export example: one graph, equal results, a saved and
# reloaded program.
stage "transformer block example" .venv/bin/python examples/transformer_block.py --iters 50
stage "DiT block example" .venv/bin/python examples/dit_block.py
# A tiny diffusers transformer with zeb_ops.diffusers.apply, on npu against
# the CPU.
stage "diffusers model example" .venv/bin/python examples/diffusers_model.py
# Each C++ test executable once (not CTest's process per test, which loads
# torch 300 times), and the Python tests on every core (pytest-xdist).
stage "C++ tests" scripts/cpp_tests.sh build
stage "Python tests" env ZEB_BUILD_DIR="$ROOT/build" .venv/bin/python -m pytest -q -p no:cacheprovider -n "$JOBS" tests/python
# The library built against the stand-ins installed elsewhere, and the wheel
# (made from build/) in a fresh environment that has only torch.
stage "installed-platform build" scripts/check_package.sh platform-root
stage "wheel" scripts/check_package.sh wheel --reuse-build
# CONTRIBUTING.md's "Adding an operator", followed in a copy of the tree:
# a scratch operator built and called against the vendor stand-in.
stage "new operator by the guide" scripts/check_new_operator.sh

# ---- AddressSanitizer and UndefinedBehaviorSanitizer
stage "ASan+UBSan build" scripts/setup.sh --asan
if after "ASan+UBSan build"; then
    stage "C++ tests (ASan+UBSan)" env ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp" \
        scripts/cpp_tests.sh build-asan
    # The interpreter is not instrumented: the sanitizer runtime must come
    # first (and libstdc++ with it, or the first C++ exception aborts), and
    # leak detection is off because the interpreter never frees its heap.
    stage "Python tests (ASan+UBSan)" env \
        LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)" \
        ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ZEB_BUILD_DIR="$ROOT/build-asan" .venv/bin/python -m pytest -q -p no:cacheprovider -n "$JOBS" tests/python
else
    skipped "C++ tests (ASan+UBSan)"
    skipped "Python tests (ASan+UBSan)"
fi

# ---- ThreadSanitizer: the platform's tests, the frame's tests and the
# load/unload tests, each executable run once (a report makes it fail).
stage "TSan build" scripts/setup.sh --tsan
if after "TSan build"; then
    stage "C++ tests (TSan)" scripts/cpp_tests.sh build-tsan
else
    skipped "C++ tests (TSan)"
fi

report
