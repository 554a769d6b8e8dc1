#!/usr/bin/env bash
# Formats the tracked C and C++ sources with .clang-format (clang-format 14,
# Debian's `clang-format` package).
#   scripts/format.sh           formats them in place
#   scripts/format.sh --check   changes nothing; lists the files formatting
#                               would change and fails if there are any (CI)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

check=0
case "${1-}" in
    "") ;;
    --check) check=1 ;;
    *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

if ! command -v clang-format >/dev/null; then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO=sudo
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format >/dev/null
fi

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')

if ((check)); then
    bad=()
    for f in "${files[@]}"; do
        clang-format "$f" | cmp -s "$f" - || bad+=("$f")
    done
    if ((${#bad[@]})); then
        printf 'not formatted (run scripts/format.sh): %s\n' "${bad[@]}" >&2
        exit 1
    fi
    echo "${#files[@]} files formatted"
else
    clang-format -i "${files[@]}"
fi
