"""A diffusion-transformer block built from the library's operators, run
eagerly, compiled with torch.compile(fullgraph=True) and exported with
torch.export.

    .venv/bin/python examples/transformer_block.py [--iters N]    # from a source checkout, after scripts/setup.sh
    python examples/transformer_block.py [--iters N]              # with the zeb-ops package installed

The block: adaptive layer norm with a modulation from the conditioning
(adaln), a fused query/key normalisation with rotary embedding that also
concatenates the text tokens in front of the image tokens
(norm_rope_concat), attention (la), a gated residual (mul_add: x + y * gate)
and a final layer norm (layernorm). It prints the number of graphs the
compiler made and the host time per block, eager against compiled.

On the simulated device, compile with backend="aot_eager": the "inductor"
backend needs a code generator for the device, which the accelerator's own
framework provides.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]
if (_ROOT / "python" / "zeb_ops" / "__init__.py").is_file() and \
        (Path(os.environ.get("ZEB_BUILD_DIR", _ROOT / "build")) / "lib" / "libZEBExtensionOPS.so").is_file():
    sys.path.insert(0, str(_ROOT / "python"))  # a source checkout with its build; else the installed package

import torch  # noqa: E402

import zeb_ops  # noqa: E402,F401  (loads the library: torch.ops.sorvilsd)

INT32_MAX = 2147483647


class DiTBlock(torch.nn.Module):
    def __init__(self, hidden=64, heads=4, cond=32):
        super().__init__()
        self.heads = heads
        self.head_dim = hidden // heads
        self.modulation = torch.nn.Linear(cond, 3 * hidden)  # scale, shift, gate
        self.qkv = torch.nn.Linear(hidden, 3 * hidden)
        self.proj = torch.nn.Linear(hidden, hidden)
        self.norm_weight = torch.nn.Parameter(torch.ones(hidden))
        self.norm_bias = torch.nn.Parameter(torch.zeros(hidden))
        self.qk_weight = torch.nn.Parameter(torch.ones(self.head_dim))

    def forward(self, x, cond, text_q, text_k, text_v, rope_sin, rope_cos):
        ops = torch.ops.sorvilsd
        batch, seq, hidden = x.shape
        scale, shift, gate = self.modulation(cond).unsqueeze(1).chunk(3, dim=-1)  # [B, 1, H] each
        h = ops.adaln(x, scale, shift, self.norm_weight, self.norm_bias)
        q, k, v = self.qkv(h).view(batch, seq, 3, self.heads, self.head_dim).unbind(2)  # [B, S, N, D]
        # [B, N, text + image tokens, D]
        q, k, v = ops.norm_rope_concat(q, k, v, encoder_query=text_q, encoder_key=text_k, encoder_value=text_v,
                                       norm_query_weight=self.qk_weight, norm_key_weight=self.qk_weight,
                                       norm_added_query_weight=self.qk_weight,
                                       norm_added_key_weight=self.qk_weight, rope_sin=rope_sin,
                                       rope_cos=rope_cos, norm_type=1, norm_added_type=1, rope_type=1)[:3]
        _, attention = ops.la(q.half(), k.half(), v.half(), scale_value=self.head_dim ** -0.5,
                              head_num=self.heads, input_layout="BNSD", pre_tokens=INT32_MAX,
                              next_tokens=INT32_MAX)
        # The image tokens, back to [B, S, H].
        image = attention[:, :, -seq:].transpose(1, 2).reshape(batch, seq, hidden)
        x = ops.mul_add(x, self.proj(image), gate)
        return ops.layernorm(x, [hidden], self.norm_weight, self.norm_bias)[0]


def inputs(batch=2, seq=64, text=16, hidden=64, heads=4, cond=32, device="npu"):
    g = torch.Generator().manual_seed(0)
    r = lambda *shape: torch.randn(shape, generator=g).to(device)  # noqa: E731
    head_dim = hidden // heads
    return (r(batch, seq, hidden), r(batch, cond), r(batch, text, heads, head_dim), r(batch, text, heads, head_dim),
            r(batch, text, heads, head_dim), r(text + seq, head_dim), r(text + seq, head_dim))


def host_time_per_block(fn, args, iters):
    """Host time per call: the calls only queue work on the device."""
    fn(*args)
    torch.npu.synchronize()
    start = time.perf_counter()
    for _ in range(iters):
        fn(*args)
    elapsed = time.perf_counter() - start
    torch.npu.synchronize()
    return elapsed / iters


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iters", type=int, default=200)
    args = parser.parse_args()

    block = DiTBlock().to("npu").eval()
    example = inputs()

    graphs = []

    def counting_aot_eager(gm, example_inputs):
        graphs.append(gm)
        return torch._dynamo.backends.registry.lookup_backend("aot_eager")(gm, example_inputs)

    with torch.inference_mode():
        eager_out = block(*example)
        compiled = torch.compile(block, backend=counting_aot_eager, fullgraph=True)
        start = time.perf_counter()
        compiled_out = compiled(*example)
        compile_seconds = time.perf_counter() - start
        torch.testing.assert_close(compiled_out.cpu(), eager_out.cpu(), equal_nan=True)
        print(f"torch.compile(fullgraph=True, backend=aot_eager): {len(graphs)} graph(s), "
              f"first call {compile_seconds:.1f} s")

        eager_s = host_time_per_block(block, example, args.iters)
        compiled_s = host_time_per_block(compiled, example, args.iters)
        print(f"host time per block: eager {eager_s * 1e6:.0f} us, compiled {compiled_s * 1e6:.0f} us, "
              f"compiled/eager {compiled_s / eager_s:.2f}")

    exported = torch.export.export(block, example)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "dit_block.pt2"
        torch.export.save(exported, path)
        loaded = torch.export.load(path).module()
    with torch.inference_mode():
        torch.testing.assert_close(loaded(*example).cpu(), eager_out.cpu(), equal_nan=True)
    ops = sorted({str(n.target) for n in exported.graph.nodes if str(n.target).startswith("sorvilsd.")})
    print(f"torch.export: saved, loaded and run; library operators in the graph: {', '.join(ops)}")
    assert len(graphs) == 1, f"expected one graph, got {len(graphs)}"


if __name__ == "__main__":
    main()
