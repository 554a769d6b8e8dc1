"""Soak: calls every one of the sixteen operators many times (100,000 each by
default, interleaved, with the small inputs of tests/python/catalogue.py) on
the simulated device and reports, at the start and the end, the process's
resident memory, the runtime's live handles, the device's live bytes and
the vendor stand-in's live executors. Exits 1 unless all of them are flat.

    ZEB_BUILD_DIR=$PWD/build .venv/bin/python bench/soak.py [--calls N] [--queue default|sync|async] [--null]
        [--warmup N]

The calls are real (the vendor stand-in validates and computes) in the
platform's default configuration unless told otherwise: the queue mode of
the environment (asynchronous by default) and the stand-in's call record
off, as a user's process has it; the record is never cleared, so a process
started with VEXA_RECORD=1 shows its growth. --null puts the stand-in in
null mode.
--warmup N runs N rounds (default 1000) before the start reading, so that
caches filled once do not count as growth.

--failures soaks failing calls instead: every operator with every failure
kind, N rounds (default 2000). The kinds that must leave nothing behind
(a failed workspace query, a failed launch, a workspace that fits only once
the queue has run) must be flat in all four readings; the kinds whose
workspace never fits (past the device's capacity, 2^63 bytes) leave exactly
one vendor executor per call, which only a launch could consume, and must be
flat in handles and device bytes: their resident growth is reported per
call.

    ZEB_BUILD_DIR=$PWD/build .venv/bin/python bench/soak.py --failures [--calls N] [--queue sync|async]
"""
import argparse
import ctypes
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import torch  # noqa: E402

import catalogue  # noqa: E402
import support  # noqa: E402

# Allocator and interpreter noise. At the default count (1,600,000 calls)
# that is about 2.6 bytes per call: below one leaked heap block (at least 32
# bytes) per call, not below one leaked byte per call.
RSS_SLACK = 4 << 20
SMALLEST_HEAP_BLOCK = 32


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


_libc = ctypes.CDLL(None)


def snapshot(vexa):
    torch.ops.qeltrix.synchronize()
    # The device allocator caches blocks up to the peak of queued work (the
    # async mode lets the host run ahead), and the C allocator keeps freed
    # heap likewise: hand both back so that the resident size counts what is
    # still in use.
    torch.accelerator.empty_cache()
    _libc.malloc_trim(0)
    return {"rss": resident_bytes(), "handles": support.live_handles(), "device_bytes": torch.ops.qeltrix.live_bytes(0),
            "executors": vexa.live_executors()}


# Failure kinds of --failures, and whether the call leaves its executor.
FLAT_KINDS = ("query", "launch", "workspace_after_queue")
ABANDONING_KINDS = ("workspace_past_capacity", "workspace_2_63")
WORKSPACE = 1 << 20


def failing_call(q, lib, vexa, case, call, kind):
    """One call of `case` failing as `kind` says; returns the text of what it
    raised (None for the workspace that fits once the queue has run, which
    must succeed)."""
    capacity = q.capacity()
    if kind in ("query", "launch"):
        vexa.fail(case.vendor, kind, 561002, f"{case.vendor}: soak")
    elif kind == "workspace_past_capacity":
        vexa.workspace(case.vendor, capacity + 1)
    elif kind == "workspace_2_63":
        vexa.workspace(case.vendor, 2 ** 63)
    else:
        # Room for one workspace: the second call waits for the first's
        # launch, held in the queue, to give its workspace back.
        vexa.workspace(case.vendor, WORKSPACE)
        q.set_capacity(q.live_bytes(0) + WORKSPACE + WORKSPACE // 2)
        q.queue_hold()
    error = None
    try:
        results = [call.run(lib) for _ in range(2 if kind == "workspace_after_queue" else 1)]
        q.queue_release()
        q.synchronize()
        del results
    except Exception as e:  # noqa: BLE001 - every kind but one must raise; counted below
        # Its text only: the exception's traceback holds this frame, and
        # the frame would hold the exception, a cycle only a collection frees.
        error = f"{type(e).__name__}: {e}"
    finally:
        q.queue_release()
        q.set_capacity(capacity)
        vexa.clear_faults()
    return error


def soak_failures(options, lib, vexa, cases, calls):
    q = torch.ops.qeltrix
    q.synchronize()
    # Reading the device's live bytes drains the queue: done once per call
    # of the queued kind only.

    def round_of(kinds):
        for kind in kinds:
            for case, call in zip(cases, calls):
                error = failing_call(q, lib, vexa, case, call, kind)
                if (error is None) != (kind == "workspace_after_queue"):
                    raise SystemExit(f"{case} {kind}: unexpected outcome {error!r}")

    flat = True
    for kinds, abandoning in ((FLAT_KINDS, False), (ABANDONING_KINDS, True)):
        for _ in range(options.warmup):
            round_of(kinds)
        start = snapshot(vexa)
        began = time.monotonic()
        for _ in range(options.calls):
            round_of(kinds)
        elapsed = time.monotonic() - began
        end = snapshot(vexa)
        total = options.calls * len(cases) * len(kinds)
        print(f"{', '.join(kinds)}: {total} calls ({options.calls} x {len(cases)} operators x {len(kinds)} "
              f"kinds, queue {q.queue_mode()}) in {elapsed:.1f} s")
        for key in ("rss", "handles", "device_bytes", "executors"):
            grown = end[key] - start[key]
            if abandoning and key == "executors":
                ok = grown == total
                verdict = "one per call" if ok else f"EXPECTED {total}"
            elif abandoning and key == "rss":
                ok = True
                verdict = f"{grown / total:.0f} bytes per abandoned executor"
            else:
                ok = grown <= RSS_SLACK if key == "rss" else grown == 0
                verdict = "flat" if ok else "GROWING"
            flat &= ok
            print(f"{key:>13}: start {start[key]}, end {end[key]}, change {grown:+d} {verdict}")
    print("as documented" if flat else "NOT AS DOCUMENTED")
    return 0 if flat else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100_000, help="calls of each operator (default 100000)")
    parser.add_argument("--queue", choices=["default", "sync", "async"], default="default",
                        help="queue mode (default: as the environment sets it, asynchronous unless told)")
    parser.add_argument("--null", action="store_true", help="vendor stand-in in null mode")
    parser.add_argument("--warmup", type=int, default=None,
                        help="rounds before the start snapshot (default 1000, 100 with --failures)")
    parser.add_argument("--failures", action="store_true", help="soak failing calls (see above)")
    options = parser.parse_args()
    if options.warmup is None:
        options.warmup = 100 if options.failures else 1000
    if options.failures and options.calls == parser.get_default("calls"):
        options.calls = 2000

    support.load_library()
    lib, vexa = torch.ops.sorvilsd, support.Vexa()
    if options.queue != "default":
        torch.ops.qeltrix.set_queue_mode(options.queue)
    vexa.null_mode(options.null)
    cases = catalogue.CASES
    calls = [case.make() for case in cases]
    if options.failures:
        return soak_failures(options, lib, vexa, cases, calls)
    if options.calls * len(cases) * SMALLEST_HEAP_BLOCK < RSS_SLACK:
        print(f"warning: {options.calls * len(cases)} calls leaking one {SMALLEST_HEAP_BLOCK}-byte block each "
              f"stay within the {RSS_SLACK >> 20} MiB slack; resident memory cannot show such a leak",
              file=sys.stderr)

    def round_of_calls(check=False):
        for case, call in zip(cases, calls):
            result = call.run(lib)
            if check:
                case.check(result, call)

    round_of_calls(check=not options.null)
    for _ in range(options.warmup):
        round_of_calls()
    start = snapshot(vexa)
    began = time.monotonic()
    step = max(options.calls // 10, 1)
    for i in range(1, options.calls + 1):
        round_of_calls()
        if i % step == 0:
            s = snapshot(vexa)
            print(f"{i:>9} calls each: rss {s['rss'] / 2**20:8.2f} MiB, handles {s['handles']}, "
                  f"device bytes {s['device_bytes']}, executors {s['executors']}", flush=True)
    elapsed = time.monotonic() - began
    round_of_calls(check=not options.null)
    end = snapshot(vexa)

    total = options.calls * len(cases)
    print(f"{total} calls ({options.calls} x {len(cases)} operators, queue {torch.ops.qeltrix.queue_mode()}, "
          f"vendor {'null mode' if options.null else 'real'}) in {elapsed:.1f} s, "
          f"{elapsed / total * 1e6:.1f} us per call, record {'on' if vexa.recording() else 'off'}")
    flat = True
    for key in ("rss", "handles", "device_bytes", "executors"):
        grown = end[key] - start[key]
        ok = grown <= RSS_SLACK if key == "rss" else grown == 0
        flat &= ok
        print(f"{key:>13}: start {start[key]}, end {end[key]}, change {grown:+d} {'flat' if ok else 'GROWING'}")
    print("flat" if flat else "NOT FLAT")
    return 0 if flat else 1


if __name__ == "__main__":
    sys.exit(main())
