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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100_000, help="calls of each operator (default 100000)")
    parser.add_argument("--queue", choices=["default", "sync", "async"], default="default",
                        help="queue mode (default: as the environment sets it, asynchronous unless told)")
    parser.add_argument("--null", action="store_true", help="vendor stand-in in null mode")
    parser.add_argument("--warmup", type=int, default=1000, help="rounds before the start snapshot (default 1000)")
    options = parser.parse_args()

    support.load_library()
    lib, vexa = torch.ops.sorvilsd, support.Vexa()
    if options.queue != "default":
        torch.ops.qeltrix.set_queue_mode(options.queue)
    vexa.null_mode(options.null)
    cases = catalogue.CASES
    calls = [case.make() for case in cases]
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
