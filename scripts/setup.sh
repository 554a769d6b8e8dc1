#!/usr/bin/env bash
# Installs what is missing and builds. Safe to run again.
#   scripts/setup.sh           the normal build in build/: the library, the
#                              stand-ins and the C++ tests
#   scripts/setup.sh --lib     the same build folder, but only the library and
#                              the stand-ins (what the demo needs)
#   scripts/setup.sh --asan    the AddressSanitizer + UBSan build in build-asan/
#   scripts/setup.sh --tsan    the ThreadSanitizer build in build-tsan/
#   scripts/setup.sh --deps    installs what is missing, builds nothing
# CMAKE_CXX_COMPILER_LAUNCHER (for example ccache) is honoured when a build
# folder is first configured.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD_DIR=build
CMAKE_ARGS=(-DZEB_BUILD_BENCH=OFF)
TARGETS=()
build=1
case "${1:-}" in
    "") ;;
    --lib) TARGETS=(--target ZEBExtensionOPS) ;;
    --asan) BUILD_DIR=build-asan CMAKE_ARGS+=(-DZEB_SANITIZE=ON) ;;
    --tsan) BUILD_DIR=build-tsan CMAKE_ARGS+=(-DZEB_SANITIZE=thread) ;;
    --deps) build=0 ;;
    *) echo "usage: $0 [--lib|--asan|--tsan|--deps]" >&2; exit 2 ;;
esac

# System packages: GoogleTest, Google Benchmark, a JSON reader for the C++ tests,
# Eigen for the vendor stand-in's dense attention, clang-format for
# scripts/format.sh, ccache for scripts/test.sh, ninja for the builds.
need=()
[[ -f /usr/include/gtest/gtest.h ]] || need+=(libgtest-dev)
[[ -f /usr/include/benchmark/benchmark.h ]] || need+=(libbenchmark-dev)
[[ -f /usr/include/nlohmann/json.hpp ]] || need+=(nlohmann-json3-dev)
[[ -f /usr/include/eigen3/Eigen/Dense ]] || need+=(libeigen3-dev)
command -v g++ >/dev/null || need+=(g++)
command -v clang-format >/dev/null || need+=(clang-format)
ninja --version >/dev/null 2>&1 || need+=(ninja-build)
command -v ccache >/dev/null || need+=(ccache)
if ((${#need[@]})); then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO=sudo
    $SUDO apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

# The project's own virtual environment with torch from the local wheel.
if [[ ! -x .venv/bin/python ]]; then
    python3.11 -m venv .venv 2>/dev/null || python3 -m venv .venv
fi
if ! .venv/bin/python - <<'PY' 2>/dev/null
import importlib.metadata as m, sys
want = dict(l.split("==") for l in open("requirements-dev.txt").read().split() if "==" in l)
have = {k: m.version(k) for k in want}
sys.exit(0 if all(have[k].split("+")[0] == v for k, v in want.items()) else 1)
PY
then
    # Byte-compiled at install (pip's default): with PYTHONDONTWRITEBYTECODE
    # set, as on some CI machines, nothing would be compiled later and every
    # process would parse torch from source (7 s an import instead of 2).
    .venv/bin/pip install --quiet --no-build-isolation -r requirements-dev.txt
fi
command -v cmake >/dev/null || .venv/bin/pip install --quiet cmake

((build)) || exit 0
# Ninja for a new build folder (about 7 % quicker than make here); a folder
# keeps the generator it was made with.
if [[ -z "${CMAKE_GENERATOR:-}" ]] && ninja --version >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CMAKE_ARGS[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" "${TARGETS[@]}"
