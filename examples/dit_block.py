"""One joint text/image diffusion-transformer block wired through zeb_ops, with
the glue a model needs between the operators, checking shapes, dtypes and
devices at every step (docs/operators.md is the reference of each call).

    .venv/bin/python examples/dit_block.py            # from a source checkout, after scripts/setup.sh
    python examples/dit_block.py                      # with the zeb-ops package installed

The block: adaptive layer norm of both streams -> q/k/v projections ->
norm_rope_concat (q/k norm, rotary embedding, text and image tokens joined
along the sequence, [B, N, S_txt + S_img, D]) -> attention three ways:
dense fused_infer_attention_score_v2 ("BNSD_BSND": BNSD in, [B, S, N, D]
out); `la` on la_preprocess's padded layout (sliced back after), which is
NOT dense attention when S is not a multiple of align_len (the zero padding
keys take part in every row's softmax); and block-sparse
`ada_block_sparse_attention` fed by `sparse_block_estimate` -> split text
and image tokens -> output projection -> gated residual with mul_add -> an
MLP under layernorm, with a second gated residual.

norm_rope_concat writes a fill pattern on the simulated device (README:
"The simulator's fidelity"), so the block checks the wiring, not the
numbers; the attention routes are checked by number first, on random data,
against scaled_dot_product_attention.
"""
import math
import os
import sys
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]
if (_ROOT / "python" / "zeb_ops" / "__init__.py").is_file() and \
        (Path(os.environ.get("ZEB_BUILD_DIR", _ROOT / "build")) / "lib" / "libZEBExtensionOPS.so").is_file():
    sys.path.insert(0, str(_ROOT / "python"))  # a source checkout with its build; else the installed package

import torch  # noqa: E402

import zeb_ops  # noqa: E402

B, S_TXT, S_IMG, N, D = 1, 77, 200, 4, 32
H = N * D
ALIGN = 256            # la_preprocess's default: sequences padded to a multiple of 256
SPARSE = 128           # block length shared by sparse_block_estimate and ada_block_sparse_attention
HALF = torch.float16
DEV = "npu"


def expect(name, t, shape, dtype):
    """Every intermediate: on the npu, with the shape and dtype the reference gives."""
    assert t.device.type == "npu", f"{name}: on {t.device}"
    assert tuple(t.shape) == tuple(shape), f"{name}: shape {tuple(t.shape)}, want {tuple(shape)}"
    assert t.dtype == dtype, f"{name}: dtype {t.dtype}, want {dtype}"
    print(f"  {name:28} {str(list(t.shape)):22} {str(t.dtype):15} {t.device}")
    return t


def linear(x, weight):
    """A projection (not one of the library's operators: the framework's own)."""
    return torch.nn.functional.linear(x, weight)


def heads(x):
    """[B, S, H] -> [B, S, N, D], the layout norm_rope_concat and la_preprocess take."""
    return x.reshape(x.shape[0], x.shape[1], N, D)


def rope_tables(length):
    """Sine and cosine tables, one row per position of the joined sequence."""
    pos = torch.arange(length, dtype=torch.float32)[:, None]
    freq = 10000.0 ** (-torch.arange(0, D, 2, dtype=torch.float32) / D)
    angles = torch.cat([pos * freq, pos * freq], dim=-1)
    return angles.sin().to(HALF).to(DEV), angles.cos().to(HALF).to(DEV)


def params(generator):
    def w(*shape):
        return (torch.randn(*shape, generator=generator) / math.sqrt(shape[-1])).to(HALF).to(DEV)
    p = {name: w(3 * H, H) for name in ("qkv_img", "qkv_txt")}
    p.update(out_img=w(H, H), out_txt=w(H, H), mlp_up=w(4 * H, H), mlp_down=w(H, 4 * H))
    p.update({name: torch.ones(D, dtype=HALF, device=DEV) for name in ("nq", "nk", "naq", "nak")})
    p.update(ln_w=torch.ones(H, dtype=HALF, device=DEV), ln_b=torch.zeros(H, dtype=HALF, device=DEV))
    return p


def modulation(generator):
    """Per-sample shift, scale and gate of each stream (from the timestep and
    the pooled text in a real model): [B, H] for adaln, [B, 1, H] for the gate."""
    m = {}
    for stream in ("img", "txt"):
        m[f"shift_{stream}"] = (0.1 * torch.randn(B, H, generator=generator)).to(HALF).to(DEV)
        m[f"scale_{stream}"] = (0.1 * torch.randn(B, H, generator=generator)).to(HALF).to(DEV)
        m[f"gate_{stream}"] = torch.rand(B, 1, H, generator=generator).to(HALF).to(DEV)
    return m


def attention_dense(q, k, v):
    """q, k, v [B, N, S, D] -> [B, S, N, D] in q's dtype: dense attention in one
    call, the output already in the layout the output projection takes."""
    out, lse = zeb_ops.fused_infer_attention_score_v2(q, k, v, num_query_heads=N, softmax_scale=1 / math.sqrt(D),
                                                      input_layout="BNSD_BSND")
    expect("fia LSE (not requested)", lse, (0,), torch.float32)
    return expect("fia output", out, (B, q.shape[2], N, D), HALF)


def attention_padded(q, k, v):
    """q, k, v [B, N, S, D] -> [B, S, N, D] in q's dtype through la_preprocess
    and la. The sequence is padded to a multiple of ALIGN with zero rows,
    and the zero keys take part in every row's softmax: not dense attention
    unless S is a multiple of ALIGN (align_len=1 pads nothing)."""
    s = q.shape[2]
    padded = -(-s // ALIGN) * ALIGN
    # la_preprocess takes [B, S, N, D] and returns float16 [B, N, S', D].
    qp, kp, vp = zeb_ops.la_preprocess(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2), align_len=ALIGN)
    for name, t in (("la_preprocess query", qp), ("la_preprocess key", kp), ("la_preprocess value", vp)):
        expect(name, t, (B, N, padded, D), HALF)
    # Defaults that bite: head_num=2 and scale_value=1.0; next_tokens=1.
    # Output order: the per-row output comes FIRST.
    per_row, attn = zeb_ops.la(qp, kp, vp, scale_value=1 / math.sqrt(D), head_num=N, input_layout="BNSD",
                               pre_tokens=2147483647, next_tokens=2147483647)
    expect("la per-row", per_row, (B, N, padded), torch.float32)
    expect("la attention", attn, (B, N, padded, D), torch.float32)
    sliced = expect("la sliced", attn[:, :, :s], (B, N, s, D), torch.float32)
    return sliced.to(q.dtype).transpose(1, 2)


def check_routes(generator):
    """The dense and padded routes on random data against
    scaled_dot_product_attention (S = S_TXT + S_IMG is not a multiple of
    ALIGN: the padded route differs, as its docstring says)."""
    s = S_TXT + S_IMG
    q, k, v = (torch.randn(B, N, s, D, generator=generator).to(HALF) for _ in range(3))
    reference = torch.nn.functional.scaled_dot_product_attention(q.float(), k.float(), v.float()).transpose(1, 2)
    print("\nattention routes against scaled_dot_product_attention (float32, on the CPU):")
    for name, route, exact in (("dense", attention_dense, True), ("padded", attention_padded, False)):
        error = (route(q.to(DEV), k.to(DEV), v.to(DEV)).cpu().float() - reference).abs().max().item()
        print(f"  {name:8} max error {error:.4f}")
        assert (error < 2e-3) == exact, f"{name}: max error {error}"


def attention_sparse(q, k, v):
    """q, k, v [B, N, S, D] -> [B, S, N, D] in q's dtype through the sparse pair."""
    s = q.shape[2]
    blocks = -(-s // SPARSE)
    aligned = -(-blocks // 32) * 32
    mask, count = zeb_ops.sparse_block_estimate(q, k, input_layout="BNSD", sparse_size=SPARSE, num_heads=N,
                                                num_key_value_heads=N, scale_value=1 / math.sqrt(D), causal=False)
    expect("block mask", mask, (B, N, blocks, aligned), torch.int8)
    expect("block count table", count, (B, N, blocks), torch.int32)
    out = zeb_ops.ada_block_sparse_attention(q, k, v, mask, count, input_layout="BNSD", sparse_size=SPARSE,
                                             num_heads=N, num_key_value_heads=N, scale_value=1 / math.sqrt(D),
                                             causal=False)
    return expect("ada_block_sparse_attention", out, (B, N, s, D), HALF).transpose(1, 2)


def block(x_img, x_txt, p, m, attention):
    s = S_TXT + S_IMG
    # 1. Adaptive layer norm of each stream.
    h_img = expect("adaln image", zeb_ops.adaln(x_img, m["scale_img"], m["shift_img"], epsilon=1e-6),
                   (B, S_IMG, H), HALF)
    h_txt = expect("adaln text", zeb_ops.adaln(x_txt, m["scale_txt"], m["shift_txt"], epsilon=1e-6),
                   (B, S_TXT, H), HALF)
    # 2. q/k/v projections, split into heads: [B, S, N, D].
    q_img, k_img, v_img = (heads(t) for t in linear(h_img, p["qkv_img"]).chunk(3, dim=-1))
    q_txt, k_txt, v_txt = (heads(t) for t in linear(h_txt, p["qkv_txt"]).chunk(3, dim=-1))
    expect("image query heads", q_img, (B, S_IMG, N, D), HALF)
    # 3. q/k norm, rotary embedding and text+image concatenation in one call:
    #    main stream = image, encoder stream = text; outputs [B, N, S_txt + S_img, D].
    sin, cos = rope_tables(s)
    outs = zeb_ops.norm_rope_concat(q_img, k_img, v_img, encoder_query=q_txt, encoder_key=k_txt,
                                    encoder_value=v_txt, norm_query_weight=p["nq"], norm_key_weight=p["nk"],
                                    norm_added_query_weight=p["naq"], norm_added_key_weight=p["nak"],
                                    rope_sin=sin, rope_cos=cos, norm_type=1, norm_added_type=1, rope_type=1,
                                    eps=1e-6)
    q, k, v = (expect(f"joint {n}", t, (B, N, s, D), HALF) for n, t in zip("qkv", outs[:3]))
    for i, rows in ((3, S_IMG), (5, S_IMG), (7, S_TXT), (9, S_TXT)):
        expect(f"norm_rope_concat out {i}", outs[i], (B, rows, N, 1), torch.float32)
    # 4. Attention over the joined sequence, back to [B, S, H] in half precision.
    o = attention(q, k, v).reshape(B, s, H)
    expect("attention tokens", o, (B, s, H), HALF)
    # 5. Split text and image tokens (the text stream comes first with concat_order=0).
    o_txt, o_img = o[:, :S_TXT].contiguous(), o[:, S_TXT:].contiguous()
    expect("image tokens", o_img, (B, S_IMG, H), HALF)
    expect("text tokens", o_txt, (B, S_TXT, H), HALF)
    # 6. Gated residual: x + attn_out * gate, gate broadcast along the sequence.
    x_img = expect("gated residual image", zeb_ops.mul_add(x_img, linear(o_img, p["out_img"]), m["gate_img"]),
                   (B, S_IMG, H), HALF)
    x_txt = expect("gated residual text", zeb_ops.mul_add(x_txt, linear(o_txt, p["out_txt"]), m["gate_txt"]),
                   (B, S_TXT, H), HALF)
    # 7. MLP of the image stream under layernorm, second gated residual.
    normed, reduced, _ = zeb_ops.layernorm(x_img, [H], p["ln_w"], p["ln_b"], eps=1e-6)
    expect("layernorm", normed, (B, S_IMG, H), HALF)
    expect("layernorm reduced", reduced, (B, S_IMG, 1), HALF)
    up = torch.nn.functional.gelu(linear(normed, p["mlp_up"]))
    x_img = expect("mlp residual", zeb_ops.mul_add(x_img, linear(up, p["mlp_down"]), m["gate_img"]),
                   (B, S_IMG, H), HALF)
    return x_img, x_txt


def main():
    generator = torch.Generator().manual_seed(0)
    p, m = params(generator), modulation(generator)
    x_img = torch.randn(B, S_IMG, H, generator=generator).to(HALF).to(DEV)
    x_txt = torch.randn(B, S_TXT, H, generator=generator).to(HALF).to(DEV)
    print(f"zeb_ops {zeb_ops.__version__} ({zeb_ops.library_path()})")
    check_routes(generator)
    for name, attention in (("dense (fused_infer_attention_score_v2)", attention_dense),
                            ("padded (la_preprocess + la)", attention_padded),
                            ("block-sparse (sparse_block_estimate + ada_block_sparse_attention)", attention_sparse)):
        print(f"\nDiT block, {name} attention:")
        img, txt = block(x_img, x_txt, p, m, attention)
        # A kernel that failed on the device reports it at the next synchronising operation.
        img.cpu(), txt.cpu()
    print("\nDiT block wired: every step had the shape, dtype and device the reference gives")


if __name__ == "__main__":
    main()
