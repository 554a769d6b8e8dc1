"""The simulated platform as a long-running user process sees it: resident
memory over a million small mul_add calls, host time per small call in each
configuration, and the stand-in's arithmetic at a real size against
PyTorch's own CPU kernels.

    ZEB_BUILD_DIR=$PWD/build .venv/bin/python bench/simulator.py [soak|host|size|all] [options]

- soak: a fresh process per queue mode, in the default configuration (no
  variable set but the queue mode): --calls small mul_add calls (default
  1,000,000) after --warmup calls; resident memory at the start and the end,
  as the kernel reports it (nothing trimmed, no cache emptied). Goal: within
  16 MiB.
- host: Python host time per small mul_add ([1, 2, 8] float32) in three
  configurations, interleaved in blocks in one process, medians of the
  blocks: async (the default: asynchronous queue, record off), sync,
  sync with the vendor stand-in in null mode, and async in null mode. Goals:
  async <= 1.5 x sync, default <= 2.0 x sync-null; default / async-null is
  printed too (the same queue, so the vendor stand-in's share alone). The
  queue is drained between blocks, outside the timing. The calling thread's CPU time per call is printed too: on a
  busy machine the queue's thread and the caller compete for a core, and
  the wall time then measures the scheduler as much as the queue.
- size: mul_add on [2, 4096, 3072] float32 (synchronous queue: the launch
  runs inside the call) against `a + b * c` on the CPU, interleaved.
  Goal: at most 3 x.

Each part prints the load average before and after: six processes sharing
two cores make the figures noisy, so read them with it.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import torch  # noqa: E402

import support  # noqa: E402

MiB = 1 << 20


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def soak_child(calls, warmup):
    support.load_library()
    lib, q = torch.ops.sorvilsd, torch.ops.qeltrix
    a = torch.randn(1, 2, 8).to("npu")
    c = torch.randn(1, 1, 8).to("npu")
    expected = (a.cpu().double() + a.cpu().double() * c.cpu().double()).float()
    assert torch.equal(lib.mul_add(a, a, c).cpu(), expected)
    for _ in range(warmup):
        lib.mul_add(a, a, c)
    q.synchronize()
    start = resident_bytes()
    began = time.perf_counter()
    step = max(calls // 5, 1)
    for i in range(1, calls + 1):
        lib.mul_add(a, a, c)
        if i % step == 0:
            print(f"  {i:>9} calls: rss {resident_bytes() / MiB:8.2f} MiB (+{(resident_bytes() - start) / MiB:.2f})",
                  flush=True)
    q.synchronize()
    elapsed = time.perf_counter() - began
    end = resident_bytes()
    print(f"  queue {q.queue_mode()}, record {'on' if support.Vexa().recording() else 'off'}: {calls} calls in "
          f"{elapsed:.1f} s ({elapsed / calls * 1e6:.2f} us per call); rss start {start / MiB:.2f} MiB, end "
          f"{end / MiB:.2f} MiB, growth {(end - start) / MiB:+.2f} MiB "
          f"({'within' if end - start <= 16 * MiB else 'BEYOND'} 16 MiB)")
    return 0 if end - start <= 16 * MiB else 1


def soak(options):
    status = 0
    for mode in ("async", "sync"):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VEXA_", "QELTRIX_"))}
        env["QELTRIX_QUEUE_MODE"] = mode
        print(f"soak, queue {mode} (load {load()})", flush=True)
        status |= subprocess.run([sys.executable, __file__, "soak-child", "--calls", str(options.calls),
                                  "--warmup", str(options.warmup)], env=env).returncode
    print(f"load after: {load()}")
    return status


def host(options):
    support.load_library()
    lib, q, vexa = torch.ops.sorvilsd, torch.ops.qeltrix, support.Vexa()
    assert not vexa.recording(), "run without VEXA_RECORD: the default configuration has no record"
    a = torch.randn(1, 2, 8).to("npu")
    c = torch.randn(1, 1, 8).to("npu")
    configs = {"async": ("async", False), "sync": ("sync", False), "sync-null": ("sync", True),
               "async-null": ("async", True)}
    times = {name: [] for name in configs}
    cpu_times = {name: [] for name in configs}
    perf = time.perf_counter

    def block(name, n):
        mode, null = configs[name]
        q.set_queue_mode(mode)
        vexa.null_mode(null)
        q.synchronize()
        began, began_cpu = perf(), time.thread_time()
        for _ in range(n):
            lib.mul_add(a, a, c)
        elapsed, cpu = perf() - began, time.thread_time() - began_cpu
        q.synchronize()
        return elapsed / n, cpu / n

    for name in configs:  # warm every path
        block(name, 2000)
    print(f"host time per small mul_add, {options.blocks} interleaved blocks of {options.calls} calls "
          f"(load {load()})")
    for _ in range(options.blocks):
        for name in configs:
            wall, cpu = block(name, options.calls)
            times[name].append(wall)
            cpu_times[name].append(cpu)
    vexa.null_mode(False)
    med = {name: statistics.median(v) for name, v in times.items()}
    for name, v in times.items():
        spread = (statistics.quantiles(v, n=4)[2] - statistics.quantiles(v, n=4)[0]) / med[name]
        print(f"  {name:>9}: median {med[name] * 1e6:6.2f} us, interquartile spread {spread * 100:4.1f} %; "
              f"caller's CPU time {statistics.median(cpu_times[name]) * 1e6:6.2f} us")
    r1 = med["async"] / med["sync"]
    r2 = med["async"] / med["sync-null"]
    print(f"  async / sync      = {r1:.2f} (goal <= 1.5: {'met' if r1 <= 1.5 else 'MISSED'})")
    print(f"  default / sync-null = {r2:.2f} (goal <= 2.0: {'met' if r2 <= 2.0 else 'MISSED'})")
    print(f"  default / async-null = {med['async'] / med['async-null']:.2f} (the vendor stand-in's share alone)")
    print(f"load after: {load()}")
    return 0 if r1 <= 1.5 and r2 <= 2.0 else 1


def size(options):
    support.load_library()
    lib, q = torch.ops.sorvilsd, torch.ops.qeltrix
    q.set_queue_mode("sync")
    shape = (2, 4096, 3072)
    a_cpu, b_cpu, c_cpu = torch.randn(shape), torch.randn(shape), torch.randn(shape[0], 1, shape[2])
    a, b, c = a_cpu.to("npu"), b_cpu.to("npu"), c_cpu.to("npu")
    out = lib.mul_add(a, b, c)
    reference = (a_cpu.double() + b_cpu.double() * c_cpu.double()).float()
    assert torch.equal(out.cpu(), reference), "the fast path computes what the general one does"
    del out, reference
    stand_in, cpu = [], []
    print(f"mul_add {list(shape)} float32, {options.reps} interleaved repetitions, torch CPU threads "
          f"{torch.get_num_threads()} (load {load()})")
    for _ in range(options.reps):
        began = time.perf_counter()
        out = lib.mul_add(a, b, c)
        q.synchronize()
        stand_in.append(time.perf_counter() - began)
        del out
        began = time.perf_counter()
        ref = a_cpu + b_cpu * c_cpu
        cpu.append(time.perf_counter() - began)
        del ref
    s, t = statistics.median(stand_in), statistics.median(cpu)
    print(f"  stand-in: median {s * 1e3:7.1f} ms (min {min(stand_in) * 1e3:.1f}, max {max(stand_in) * 1e3:.1f})")
    print(f"  torch CPU a + b * c: median {t * 1e3:7.1f} ms (min {min(cpu) * 1e3:.1f}, max {max(cpu) * 1e3:.1f})")
    print(f"  ratio {s / t:.2f} (goal <= 3: {'met' if s / t <= 3 else 'MISSED'})")
    print(f"load after: {load()}")
    return 0 if s / t <= 3 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("part", choices=["soak", "host", "size", "all", "soak-child"], nargs="?", default="all")
    parser.add_argument("--calls", type=int, default=None, help="soak: calls (1000000); host: calls per block (2000)")
    parser.add_argument("--warmup", type=int, default=20000, help="soak: calls before the start reading")
    parser.add_argument("--blocks", type=int, default=31, help="host: blocks per configuration")
    parser.add_argument("--reps", type=int, default=7, help="size: repetitions")
    options = parser.parse_args()
    if options.part == "soak-child":
        return soak_child(options.calls, options.warmup)
    status = 0
    if options.part in ("host", "all"):
        options_host = argparse.Namespace(**vars(options))
        options_host.calls = options.calls or 2000
        status |= host(options_host)
    if options.part in ("size", "all"):
        status |= size(options)
    if options.part in ("soak", "all"):
        options_soak = argparse.Namespace(**vars(options))
        options_soak.calls = options.calls or 1_000_000
        status |= soak(options_soak)
    return status


if __name__ == "__main__":
    sys.exit(main())
