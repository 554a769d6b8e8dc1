#!/usr/bin/env bash
# Proves CONTRIBUTING.md's "Adding an operator" on a temporary copy of the
# tree (uncommitted changes included; the tree itself is never written):
#   1. adds a scratch operator as the guide says, with scripts/new_operator.py;
#   2. checks that the files changed are exactly the places the guide lists
#      plus files scripts/gen_operators.py generates, and that none is stale;
#   3. builds only the library and what it links (adapter, runtime, vendor
#      stand-in): no tests, no benchmarks;
#   4. calls the operator through torch.ops against the vendor stand-in and
#      checks what the stand-in's call record saw, then runs the
#      registration test and the operator's own test.
#
#   scripts/check_new_operator.sh
#
# A compiler launcher in the environment (CMAKE_CXX_COMPILER_LAUNCHER=ccache,
# say, with CCACHE_BASEDIR set to the directory of the copies so that their
# paths do not change the hashes) lets repeated runs reuse compiled objects.
# ZEB_SCRATCH_WORK=<dir> works in <dir> (created if missing, left in place)
# instead of a temporary directory removed at the end: the copy is made
# afresh in <dir>/src each time, the build directory <dir>/build is kept, so
# a later run rebuilds only what the copy changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NAME=scratch_scale
PAIR=krinnScratchScale
PAIR_STEM=scratch_scale

if [[ -n "${ZEB_SCRATCH_WORK:-}" ]]; then
    WORK="$ZEB_SCRATCH_WORK"
    rm -rf "$WORK/src"
    mkdir -p "$WORK"
else
    WORK="$(mktemp -d "${TMPDIR:-/tmp}/zeb-new-operator.XXXXXX")"
    trap 'rm -rf "$WORK"' EXIT
fi
SRC="$WORK/src"
BUILD="$WORK/build"
PYTHON="$ROOT/.venv/bin/python"
start=$SECONDS
step() { echo "==== $* ($((SECONDS - start)) s)"; }

step "copy of the tree"
tree_before="$(git -C "$ROOT" status --porcelain=v1 --untracked-files=all | sha1sum)"
mkdir -p "$SRC"
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard \
    | while IFS= read -r -d '' f; do if [[ -e "$f" && "$f" != .venv ]]; then printf '%s\0' "$f"; fi; done \
    | tar --null -T - -cf -) | tar -xf - -C "$SRC"
ln -s "$ROOT/.venv" "$SRC/.venv"
git -C "$SRC" init -q
echo /.venv >>"$SRC/.git/info/exclude"
git -C "$SRC" add -A
git -C "$SRC" -c user.name=check -c user.email=check@localhost commit -q -m "the tree as it was"

step "following the guide: scripts/new_operator.py $NAME"
(cd "$SRC" && .venv/bin/python scripts/new_operator.py "$NAME" --pair "$PAIR")

step "the files that changed are the guide's places and generated files"
# The guide's places: the bold paths of its numbered list, with <name> and
# <pair> filled in.
guide="$(awk '/^## Adding an operator/ {on = 1; next} on && /^[0-9]+\. / {list = 1} list && /^$/ {exit} list' \
    "$SRC/CONTRIBUTING.md" \
    | grep -o '\*\*`[^`]*`\*\*' | tr -d '*`' | sed -e "s/<name>/$NAME/g" -e "s/<pair>/$PAIR_STEM/g" | sort -u)"
if [[ -z "$guide" ]]; then
    echo "CONTRIBUTING.md: no places found in \"Adding an operator\"" >&2
    exit 1
fi
echo "$guide" | sed 's/^/  by hand: /'
generated="$(cd "$SRC" && .venv/bin/python scripts/gen_operators.py --list | sort -u)"
changed="$(git -C "$SRC" status --porcelain=v1 --untracked-files=all | cut -c4- | sort -u)"
echo "$changed" | sed 's/^/  changed: /'
unexpected="$(comm -23 <(echo "$changed") <(sort -u <(echo "$guide") <(echo "$generated")))"
untouched="$(comm -23 <(echo "$guide") <(echo "$changed"))"
if [[ -n "$unexpected" || -n "$untouched" ]]; then
    [[ -z "$unexpected" ]] || echo "changed, but neither a place of the guide nor generated: $unexpected" >&2
    [[ -z "$untouched" ]] || echo "places of the guide left unchanged: $untouched" >&2
    exit 1
fi
(cd "$SRC" && .venv/bin/python scripts/gen_operators.py --check)

step "build: the library, the adapter, the runtime and the vendor stand-in"
# At -O1 without debug information: the check reads neither, and it builds
# in about half the time.
cmake_args=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -DNDEBUG -Wno-maybe-uninitialized"
            -DZEB_BUILD_TESTS=OFF -DZEB_BUILD_BENCH=OFF)
if [[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
    cmake_args+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER"
                 "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-$CMAKE_CXX_COMPILER_LAUNCHER}")
fi
cmake -S "$SRC" -B "$BUILD" "${cmake_args[@]}" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ZEBExtensionOPS

step "a call through torch.ops against the vendor stand-in"
(cd "$SRC/tests/python" && VEXA_RECORD=1 ZEB_BUILD_DIR="$BUILD" "$PYTHON" - "$NAME" "$PAIR" <<'PY'
import sys

import torch

import support

name, pair = sys.argv[1:]
support.load_library()
vexa = support.Vexa()
vexa.clear()
x = torch.arange(6, dtype=torch.float32).reshape(2, 3).to("npu")
out = getattr(torch.ops.sorvilsd, name)(x, 0.5)
torch.ops.qeltrix.synchronize()
assert torch.equal(out.cpu(), torch.arange(6, dtype=torch.float32).reshape(2, 3) * 0.5), out.cpu()
queries = vexa.calls(kind="query", op=pair)
launches = vexa.calls(kind="launch", op=pair)
assert len(queries) == 1 and len(launches) == 1, vexa.calls()
args = queries[0]["args"]
assert [a["name"] for a in args] == ["x", "scale", "out"], args
assert args[0]["sizes"] == [2, 3] and args[0]["data"] == x.untyped_storage().data_ptr(), args[0]
assert args[1] == {"name": "scale", "kind": "double", "value": 0.5}, args[1]
assert args[2]["sizes"] == [2, 3] and args[2]["data"] == out.untyped_storage().data_ptr(), args[2]
print(f"{name}: {pair} saw x, scale 0.5 and out; its launch ran and wrote x * 0.5")
PY
)

step "the registration test and the operator's own test"
(cd "$SRC" && ZEB_BUILD_DIR="$BUILD" .venv/bin/python -m pytest -q -p no:cacheprovider \
    tests/python/test_registration.py "tests/python/test_$NAME.py")

if [[ "$(git -C "$ROOT" status --porcelain=v1 --untracked-files=all | sha1sum)" != "$tree_before" ]]; then
    echo "the tree changed while the check ran" >&2
    exit 1
fi
step "passed"
