"""Dense attention in the vendor stand-in against torch's CPU attention:
la and fused_infer_attention_score_v2 on the simulated npu against
torch.nn.functional.scaled_dot_product_attention on the same data, one CPU
thread, interleaved in one process.

    ZEB_BUILD_DIR=$PWD/build .venv/bin/python bench/dense_attention.py [--rounds N] [--dtype float32]

Shape [1, 8, 1024, 64] (B, N, S, D). Each round runs every case once, in an
order that rotates from round to round; a case's time is the call and the
wait for its launch (queue mode sync: the launch runs inside the call). The
ratios are per round (case / scaled_dot_product_attention of the same round),
so a slow round slows both sides. Cases:

  sdpa           torch CPU, contiguous [B, N, S, D]
  la             la, contiguous BNSD
  la strided     la on [B, S, N, D].transpose(1, 2), what a diffusers
                 processor hands over
  fia BNSD       fused_infer_attention_score_v2, contiguous BNSD
  fia strided    the same on transposed views
  fia BSND       fused_infer_attention_score_v2, BSND ([B, S, N, D] as the
                 projections give it)

Goals: la and fia within 3 times sdpa; strided views as fast as contiguous
ones. Exit status 1 when a goal is missed. VEXA_DENSE_ISA=baseline measures
the stand-in's baseline build on a CPU with AVX2.
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import support  # noqa: E402

B, N, S, D = 1, 8, 1024, 64
WINDOW = 2147483647


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], statistics.median(values), q[2]


def load():
    return os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--dtype", choices=["float32", "float16", "bfloat16"], default="float32")
    options = parser.parse_args()
    dtype = getattr(torch, options.dtype)

    support.load_library()
    torch.set_num_threads(1)
    torch.ops.qeltrix.set_queue_mode("sync")
    ops, F = torch.ops.sorvilsd, torch.nn.functional
    scale = D ** -0.5
    generator = torch.Generator().manual_seed(0)
    q, k, v = (torch.randn(B, N, S, D, generator=generator).to(dtype) for _ in range(3))
    qn, kn, vn = (t.to("npu") for t in (q, k, v))
    # [B, S, N, D] storage, read as BNSD through transposed views.
    qs, ks, vs = (t.transpose(1, 2).contiguous().to("npu") for t in (q, k, v))
    qt, kt, vt = (t.transpose(1, 2) for t in (qs, ks, vs))

    def la(a, b, c):
        return ops.la(a, b, c, scale_value=scale, head_num=N, pre_tokens=WINDOW, next_tokens=WINDOW)

    def fia(a, b, c, layout):
        return ops.fused_infer_attention_score_v2(a, b, c, num_query_heads=N, softmax_scale=scale,
                                                  input_layout=layout)

    cases = {
        "sdpa": lambda: F.scaled_dot_product_attention(q, k, v),
        "la": lambda: la(qn, kn, vn),
        "la strided": lambda: la(qt, kt, vt),
        "fia BNSD": lambda: fia(qn, kn, vn, "BNSD"),
        "fia strided": lambda: fia(qt, kt, vt, "BNSD"),
        "fia BSND": lambda: fia(qs, ks, vs, "BSND"),
    }

    # Same numbers first: a benchmark of a path that computes something else
    # would mean nothing.
    reference = F.scaled_dot_product_attention(q.float(), k.float(), v.float())
    tolerance = 1e-5 if dtype == torch.float32 else 2e-2
    for name, out in (("la", la(qn, kn, vn)[1]), ("la strided", la(qt, kt, vt)[1]),
                      ("fia BNSD", fia(qn, kn, vn, "BNSD")[0]), ("fia strided", fia(qt, kt, vt, "BNSD")[0]),
                      ("fia BSND", fia(qs, ks, vs, "BSND")[0].transpose(1, 2))):
        error = (out.cpu().float() - reference).abs().max().item()
        assert error <= tolerance, f"{name}: max error {error} against scaled_dot_product_attention"

    times = {name: [] for name in cases}
    ratios = {name: [] for name in cases if name != "sdpa"}
    names = list(cases)
    build = ("baseline (VEXA_DENSE_ISA=baseline)" if os.environ.get("VEXA_DENSE_ISA") == "baseline"
             else "AVX2 + FMA when the CPU has them")
    print(f"dense attention [{B}, {N}, {S}, {D}] {options.dtype}, {options.rounds} interleaved rounds, "
          f"torch CPU threads {torch.get_num_threads()}, stand-in build: {build}, load {load():.1f}")
    for name in names:  # warm-up
        cases[name]()
    for r in range(options.rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        this = {}
        for name in order:
            began = time.perf_counter()
            cases[name]()
            torch.ops.qeltrix.synchronize()
            this[name] = time.perf_counter() - began
            times[name].append(this[name])
        for name in ratios:
            ratios[name].append(this[name] / this["sdpa"])

    print(f"  {'case':12} {'median ms':>10} {'IQR ms':>16} {'ratio to sdpa':>14} {'ratio IQR':>14}")
    status = 0
    for name in names:
        lo, mid, hi = quartiles(times[name])
        line = f"  {name:12} {mid * 1e3:10.1f} {lo * 1e3:7.1f} - {hi * 1e3:6.1f}"
        if name in ratios:
            rlo, rmid, rhi = quartiles(ratios[name])
            line += f" {rmid:14.2f} {rlo:6.2f} - {rhi:5.2f}"
            if rmid > 3:
                status = 1
        print(line)
    for strided, contiguous in (("la strided", "la"), ("fia strided", "fia BNSD")):
        per_round = [s / c for s, c in zip(times[strided], times[contiguous])]
        lo, mid, hi = quartiles(per_round)
        print(f"  {strided} / {contiguous}: median {mid:.2f} (IQR {lo:.2f} - {hi:.2f})")
        if mid > 1.2:
            status = 1
    print(f"goals (la and fia <= 3 x sdpa, strided <= 1.2 x contiguous): {'met' if status == 0 else 'MISSED'}; "
          f"load after {load():.1f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
