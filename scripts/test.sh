#!/usr/bin/env bash
# Builds everything (installing what is missing), runs the demo and every
# test: the C++ tests and the Python tests on the normal build, then both again
# on the AddressSanitizer + UBSan build. Exits non-zero when any fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="$(nproc)"
failed=()

stage() {
    local name="$1"; shift
    echo "==== $name"
    local start=$SECONDS
    if "$@"; then
        echo "==== $name: passed ($((SECONDS - start)) s)"
    else
        echo "==== $name: FAILED ($((SECONDS - start)) s)"
        failed+=("$name")
    fi
}

stage "build" scripts/setup.sh || true
if [[ " ${failed[*]-} " == *" build "* ]]; then
    echo "build failed; nothing to test"
    exit 1
fi
# The README's demo, so that CI sees it pass too: what scripts/demo.sh runs
# after its setup, which the build stage has just done.
stage "demo" .venv/bin/python examples/demo.py
# Formatting is checked, not applied (scripts/format.sh applies it).
stage "format" scripts/format.sh --check
# The compile-and-export example: one graph, equal results, a saved and
# reloaded program.
stage "transformer block example" .venv/bin/python examples/transformer_block.py --iters 50
stage "DiT block example" .venv/bin/python examples/dit_block.py
stage "C++ tests" ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 600
stage "Python tests" env ZEB_BUILD_DIR="$ROOT/build" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
# The library built against the stand-ins installed elsewhere, and the wheel
# in a fresh environment that has only torch.
stage "installed-platform build" scripts/check_package.sh platform-root
stage "wheel" scripts/check_package.sh wheel

stage "sanitizer build" scripts/setup.sh --asan
if [[ " ${failed[*]-} " != *" sanitizer build "* ]]; then
    stage "C++ tests (ASan+UBSan)" env ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp" \
        ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 900
    # The interpreter is not instrumented: the sanitizer runtime must come
    # first (and libstdc++ with it, or the first C++ exception aborts), and
    # leak detection is off because the interpreter never frees its heap.
    stage "Python tests (ASan+UBSan)" env \
        LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)" \
        ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ZEB_BUILD_DIR="$ROOT/build-asan" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
fi

if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all tests passed"
