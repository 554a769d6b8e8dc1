"""Host time per call from Python: torch.ops.sorvilsd.X against its null twin
torch.ops.zebbench.X (same schema, same binding, body only allocates the
outputs), in one process, interleaved blocks, medians. Synchronous queue and
the vendor stand-in in null mode, so only the library and the adapter are
measured. See bench/README.md.

    ZEB_BUILD_DIR=build QELTRIX_QUEUE_MODE=sync VEXA_NULL_MODE=1 \\
        .venv/bin/python bench/host_overhead.py [--blocks N] [--block-ms MS] [--only NAME]
"""
import argparse
import ctypes
import os
import platform
import statistics
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("ZEB_BUILD_DIR", ROOT / "build")).resolve()
# Read by the stand-ins when they load; forced again below.
os.environ.setdefault("QELTRIX_QUEUE_MODE", "sync")
os.environ.setdefault("VEXA_NULL_MODE", "1")

import torch  # noqa: E402

GOAL = 1.15


def load():
    torch.ops.load_library(str(BUILD / "lib" / "libZEBExtensionOPS.so"))
    twins = BUILD / "bench" / "libzeb_bench_twins.so"
    if not twins.exists():
        raise SystemExit(f"{twins} is missing: build with -DZEB_BUILD_BENCH=ON (scripts/bench.sh does)")
    torch.ops.load_library(str(twins))
    torch.ops.qeltrix.set_queue_mode("sync")
    trace = ctypes.CDLL(str(BUILD / "lib" / "libvexatrace.so"))
    trace.vexaSetNullMode.argtypes = [ctypes.c_int32]
    trace.vexaSetNullMode(1)


def npu(*shape, dtype=torch.float16):
    # Values do not matter: nothing reads them in null mode.
    return torch.empty(shape, dtype=dtype, device="npu")


def cases():
    """(operator, inputs label, args, kwargs): the calls of the C++ benchmark."""
    q4 = npu(1, 8, 256, 64)
    x = npu(2, 1024, 1152)
    s2 = npu(2, 1152)
    w = npu(1152)
    pre = npu(1, 1000, 8, 64)
    tnd = npu(512, 8, 64)
    idx, num = npu(8, 4, 4, dtype=torch.int32), npu(8, 4, dtype=torch.int32)
    bnsd = npu(1, 8, 512, 64)
    mask, count = npu(1, 8, 4, 32, dtype=torch.int8), npu(1, 8, 4, dtype=torch.int32)
    bmask = npu(1, 8, 4, 4, dtype=torch.int8)
    qi8 = npu(1, 512, 8, 64, dtype=torch.int8)
    scale = npu(1, 8, dtype=torch.float32)
    a, c = npu(2, 1024, 1152), npu(2, 1, 1152)
    nq, enc, w64, rope = npu(1, 1024, 8, 64), npu(1, 256, 8, 64), npu(64), npu(1280, 64)
    return [
        ("la", "BNSD [1,8,256,64] f16", (q4, q4, q4), dict(scale_value=0.125, head_num=8, pre_tokens=65536,
                                                          next_tokens=65536)),
        ("adaln", "x [2,1024,1152] f16", (x, s2, s2, w, w, 1e-6), {}),
        ("adaln_v2", "x [2,1024,1152] f16", (x, s2, s2, w, w, 1e-6), {}),
        ("layernorm", "x [2,1024,1152] f16", (x, [1152], w, w, 1e-6), {}),
        ("la_preprocess", "[1,1000,8,64] f16", (pre, pre, pre, 256), {}),
        ("rainfusionattention", "TND [512,8,64] f16", (tnd, tnd, tnd, idx, num, [128, 128]),
         dict(actual_seq_qlen=[512], actual_seq_kvlen=[512], head_num=8, scale=0.125)),
        ("ada_block_sparse_attention", "BNSD [1,8,512,64] f16", (bnsd, bnsd, bnsd, mask, count),
         dict(num_heads=8, num_key_value_heads=8, scale_value=0.125, causal=False)),
        ("sparse_block_estimate", "BNSD [1,8,512,64] f16", (bnsd, bnsd),
         dict(num_heads=8, num_key_value_heads=8, scale_value=0.125, threshold=0.9, causal=False)),
        ("block_sparse_attention", "BNSD [1,8,512,64] f16", (bnsd, bnsd, bnsd, bmask),
         dict(num_key_value_heads=8, scale_value=0.125)),
        ("eagle_quant_block_sparse_attention", "BNSD [1,8,512,64] f16", (bnsd, bnsd, bnsd, bmask),
         dict(num_key_value_heads=8, scale_value=0.125)),
        ("fused_infer_attention_score_v2", "BNSD [1,8,512,64] f16", (bnsd, bnsd, bnsd),
         dict(num_query_heads=8, num_key_value_heads=8, softmax_scale=0.125, input_layout="BNSD")),
        ("quant_flash_attn", "BSND [1,512,8,64] i8", (qi8, qi8, qi8, scale, scale, scale, 1, 2, 3),
         dict(softmax_scale=0.125)),
        ("quant_flash_attn_metadata", "no tensors", (8, 8, 64, 1, 2, 3),
         dict(batch_size=1, max_seqlen_q=512, max_seqlen_kv=512)),
        ("mul_add", "[2,1024,1152] f16", (a, a, c), {}),
        ("norm_rope_concat", "[1,1024,8,64] + enc [1,256,8,64] f16",
         (nq, nq, nq, enc, enc, enc, w64, w64, w64, w64, w64, w64, w64, w64, rope, rope, 1, 1, 1, 0, 1e-6), {}),
        ("frequency_regulator", "freq 1800", (1800,), {}),
    ]


def outputs(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def verify(name, op, twin, args, kwargs):
    got, want = outputs(op(*args, **kwargs)), outputs(twin(*args, **kwargs))
    assert len(got) == len(want), f"{name}: {len(got)} outputs, twin {len(want)}"
    fmt = torch.ops.qeltrix.get_format
    for i, (g, t) in enumerate(zip(got, want)):
        assert (g.shape, g.dtype, g.device, fmt(g)) == (t.shape, t.dtype, t.device, fmt(t)), \
            f"{name}: output {i} differs from the twin's"


def ns_per_call(fn, args, kwargs, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        fn(*args, **kwargs)
    return (time.perf_counter_ns() - start) / n


def measure(op, twin, args, kwargs, blocks, block_ms):
    ns_per_call(op, args, kwargs, 50)
    ns_per_call(twin, args, kwargs, 50)
    slow = max(ns_per_call(op, args, kwargs, 200), ns_per_call(twin, args, kwargs, 200))
    n = max(20, int(block_ms * 1e6 / slow))
    ops, twins, ratios = [], [], []
    for b in range(blocks):
        sides = [(0, op), (1, twin)] if b % 2 == 0 else [(1, twin), (0, op)]
        t = [0.0, 0.0]
        for side, fn in sides:
            t[side] = ns_per_call(fn, args, kwargs, n)
        ops.append(t[0])
        twins.append(t[1])
        ratios.append(t[0] / t[1])
    return statistics.median(ops), statistics.median(twins), statistics.median(ratios)


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--blocks", type=int, default=31)
    parser.add_argument("--block-ms", type=float, default=2.0)
    parser.add_argument("--only")
    opts = parser.parse_args()
    load()
    torch.set_grad_enabled(False)
    rows = []
    load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    for name, label, args, kwargs in cases():
        if opts.only and name != opts.only:
            continue
        op, twin = getattr(torch.ops.sorvilsd, name), getattr(torch.ops.zebbench, name)
        verify(name, op, twin, args, kwargs)
        rows.append((name, label) + measure(op, twin, args, kwargs, opts.blocks, opts.block_ms))
    load_after = " ".join(open("/proc/loadavg").read().split()[:3])

    print("# Host time per call from Python: torch.ops.sorvilsd.X vs torch.ops.zebbench.X (null twin)")
    print(f"# queue: sync, vendor: null mode; {opts.blocks} interleaved block pairs of ~{opts.block_ms} ms, medians")
    print(f"# machine: {cpu_model()}, {os.cpu_count()} hardware threads; python {platform.python_version()}, "
          f"torch {torch.__version__}; load average before {load_before}, after {load_after}")
    print(f"\nR2: operator / twin (goal <= {GOAL})")
    print(f"| {'operator':34} | {'inputs':38} | {'twin ns':>8} | {'op ns':>8} | {'diff ns':>8} | {'R2':>5} | goal |")
    print(f"|{'-' * 36}|{'-' * 40}|{'-' * 10}|{'-' * 10}|{'-' * 10}|{'-' * 7}|------|")
    missed = 0
    for name, label, op_ns, twin_ns, ratio in rows:
        met = ratio <= GOAL
        missed += 0 if met else 1
        print(f"| {name:34} | {label:38} | {twin_ns:8.0f} | {op_ns:8.0f} | {op_ns - twin_ns:8.0f} | {ratio:5.2f} | "
              f"{'met ' if met else 'MISS'} |")
    print("\nall R2 goals met" if missed == 0 else f"\n{missed} R2 goal(s) missed")


if __name__ == "__main__":
    main()
