"""Host time per call of the zeb_ops operators against torch.ops.sorvilsd.X
(the operator's packet, as users write it) called with the same arguments, in
one process, interleaved blocks, medians. zeb_ops.X is the overload
torch.ops.sorvilsd.X.default itself, so the difference is the packet's call
against the overload's: none expected. Synchronous queue and the vendor
stand-in in null mode, so only the Python layer, the library and the adapter
are measured; the calls are those of bench/host_overhead.py.

    ZEB_BUILD_DIR=build .venv/bin/python bench/wrapper_overhead.py [--blocks N] [--block-ms MS] [--only NAME]
"""
import argparse
import ctypes
import os
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))
import host_overhead  # noqa: E402  (sets the sync queue and null mode before torch loads)
import torch  # noqa: E402


def load():
    torch.ops.load_library(str(host_overhead.BUILD / "lib" / "libZEBExtensionOPS.so"))
    torch.ops.qeltrix.set_queue_mode("sync")
    trace = ctypes.CDLL(str(host_overhead.BUILD / "lib" / "libvexatrace.so"))
    trace.vexaSetNullMode.argtypes = [ctypes.c_int32]
    trace.vexaSetNullMode(1)
    import zeb_ops
    return zeb_ops


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--blocks", type=int, default=31)
    parser.add_argument("--block-ms", type=float, default=2.0)
    parser.add_argument("--only")
    opts = parser.parse_args()
    zeb_ops = load()
    torch.set_grad_enabled(False)
    load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    rows = []
    for name, label, args, kwargs in host_overhead.cases():
        if opts.only and name != opts.only:
            continue
        direct, wrapper = getattr(torch.ops.sorvilsd, name), getattr(zeb_ops, name)
        # measure() calls its pair (op, twin): here (wrapper, direct).
        w, d, ratio = host_overhead.measure(wrapper, direct, args, kwargs, opts.blocks, opts.block_ms)
        rows.append((name, label, d, w, ratio))
    load_after = " ".join(open("/proc/loadavg").read().split()[:3])
    print("# Host time per call from Python: zeb_ops.X (the overload) vs torch.ops.sorvilsd.X (the packet)")
    print(f"# queue: sync, vendor: null mode; {opts.blocks} interleaved block pairs of ~{opts.block_ms} ms, medians")
    print(f"# machine: {host_overhead.cpu_model()}, {os.cpu_count()} hardware threads; torch {torch.__version__}; "
          f"load average before {load_before}, after {load_after}")
    print(f"| {'operator':34} | {'packet ns':>9} | {'zeb_ops ns':>10} | {'diff ns':>8} | {'ratio':>5} |")
    print(f"|{'-' * 36}|{'-' * 11}|{'-' * 12}|{'-' * 10}|{'-' * 7}|")
    for name, label, d, w, ratio in rows:
        print(f"| {name:34} | {d:9.0f} | {w:10.0f} | {w - d:8.0f} | {ratio:5.3f} |")
    print(f"\nmedian ratio over the operators: {statistics.median(r[4] for r in rows):.3f}")


if __name__ == "__main__":
    main()
