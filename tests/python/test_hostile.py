"""Hostile input: property-based tests that call every operator with drawn
ranks, sizes (0 and huge), every dtype, junk layouts, extreme integers and
absent or present optionals, and accept only the documented outputs or a
clear error (tests/python/hostile/).

Each family runs in a process of its own, so that a crash, a sanitizer
report or a hang is reported here as a failure, with the call that was
running, instead of taking the whole test run down."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import support

HERE = Path(__file__).resolve().parent
FAMILIES = ["norm", "attention", "fia", "quant"]
# Each call has this long before the child dumps its stacks and exits.
HANG_SECONDS = 120


@pytest.mark.parametrize("family", FAMILIES)
def test_hostile_family(family, tmp_path):
    trace = tmp_path / "last_call.txt"
    env = dict(os.environ)
    env.setdefault("ZEB_BUILD_DIR", str(support.BUILD_DIR))
    # Fewer examples under the sanitizers, whose calls cost several times more.
    env.setdefault("ZEB_HOSTILE_EXAMPLES", "30" if support.under_address_sanitizer() else "100")
    env["ZEB_HOSTILE_TRACE"] = str(trace)
    env["ZEB_HOSTILE_HANG_SECONDS"] = str(HANG_SECONDS)
    # Undefined behaviour ends the child, with its stack, like a crash.
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    cmd = [sys.executable, "-W", "ignore::UserWarning", "-m", "pytest", "-q", "-p", "no:cacheprovider",
           "--rootdir", str(HERE), "--tb=short", str(HERE / "hostile" / f"hostile_{family}.py")]
    try:
        proc = subprocess.run(cmd, env=env, cwd=HERE, capture_output=True, text=True, timeout=1800)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hostile_{family} did not finish in {e.timeout} s; last call: {_last(trace)}")
    output = (proc.stdout + proc.stderr)[-20000:]
    if proc.returncode != 0:
        # A sanitizer report, a hang or a crash ends the child at once: the
        # call it was running is the last one noted.
        pytest.fail(f"hostile_{family} exited with status {proc.returncode}; last call started: "
                    f"{_last(trace)}\n{output}", pytrace=False)
    assert " passed" in proc.stdout, output


def _last(trace):
    try:
        return trace.read_text()
    except OSError:
        return "(no call started)"
