#!/usr/bin/env bash
# Builds what the demo needs (installing what is missing): the library and
# the stand-ins, not the tests. Then runs the demo.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
scripts/setup.sh --lib
exec .venv/bin/python examples/demo.py
