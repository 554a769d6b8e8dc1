#!/usr/bin/env bash
# Checks the two ways the library leaves this repository, after the normal
# build (scripts/setup.sh) has run:
#   scripts/check_package.sh platform-root
#       installs the stand-ins of build/ (libraries and headers, nothing else)
#       to build-platform-root/prefix, builds only the library against that
#       prefix (-DZEB_PLATFORM_ROOT) in build-platform-root/, and runs every
#       operator from it, checking that the platform libraries came from the
#       prefix. The library is built at -O1 without debug information: the
#       check reads neither, and it compiles in little more than half the time.
#   scripts/check_package.sh wheel [--reuse-build]
#       builds the wheel with the documented command, installs it into a fresh
#       virtual environment that has only torch (from the machine's wheel, as
#       pip is configured), and runs tests/python/package_smoke.py there from
#       a directory outside the repository. With --reuse-build (CI) the wheel
#       is made from build/ as scripts/setup.sh configured it (RelWithDebInfo,
#       stripped at install) instead of a Release build of its own in
#       build-wheel/: nothing is compiled again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

case "${1:-}" in
platform-root)
    # A fixed prefix: a second run compiles only what changed.
    prefix="$ROOT/build-platform-root/prefix"
    cmake --install build --component zeb_platform --prefix "$prefix" >/dev/null
    cmake --install build --component zeb_platform_headers --prefix "$prefix" >/dev/null
    cmake -S . -B build-platform-root -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -DNDEBUG -Wno-maybe-uninitialized" \
        -DZEB_PLATFORM_ROOT="$prefix" >/dev/null
    cmake --build build-platform-root -j"$(nproc)" --target ZEBExtensionOPS
    # Nothing of platform/ may have been built or read: the compiler's
    # dependency lists (Ninja keeps them in its log, make in .d files).
    if [[ -f build-platform-root/build.ninja ]]; then
        deps="$(ninja -C build-platform-root -t deps)"
    else
        deps="$(find build-platform-root/csrc -name '*.d' -exec cat {} +)"
    fi
    if [[ -z "$deps" ]]; then
        echo "the installed-platform build left no dependency lists to check" >&2
        exit 1
    fi
    if grep -q "$ROOT/platform/" <<<"$deps" || [[ -e build-platform-root/platform ]]; then
        echo "the installed-platform build used the stand-ins' tree" >&2
        exit 1
    fi
    cd "$WORK"
    "$ROOT/.venv/bin/python" "$ROOT/tests/python/package_smoke.py" \
        --library "$ROOT/build-platform-root/lib/libZEBExtensionOPS.so" --platform "$prefix"
    ;;
wheel)
    settings=()
    if [[ "${2:-}" == "--reuse-build" ]]; then
        # build/'s own configuration, so that nothing is built again; its
        # generator too (scikit-build-core would otherwise pick one itself).
        CMAKE_GENERATOR="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' build/CMakeCache.txt)"
        export CMAKE_GENERATOR
        settings=(--config-settings=build-dir=build --config-settings=cmake.build-type=RelWithDebInfo
                  --config-settings=cmake.define.ZEB_BUILD_TESTS=ON --config-settings=install.strip=true)
    elif [[ -n "${2:-}" ]]; then
        echo "usage: $0 wheel [--reuse-build]" >&2
        exit 2
    fi
    .venv/bin/pip wheel --no-build-isolation --no-deps -q -w "$WORK/dist" "${settings[@]}" .
    python3.11 -m venv "$WORK/venv" 2>/dev/null || python3 -m venv "$WORK/venv"
    # Nothing byte-compiled ahead: the smoke test imports a small part of
    # torch's thousands of modules.
    "$WORK/venv/bin/pip" install -q --no-compile torch==2.13.0
    "$WORK/venv/bin/pip" install -q --no-compile --no-deps "$WORK"/dist/zeb_ops-*.whl
    cd "$WORK"
    "$WORK/venv/bin/python" "$ROOT/tests/python/package_smoke.py"
    ;;
*)
    echo "usage: $0 platform-root|wheel [--reuse-build]" >&2
    exit 2
    ;;
esac
