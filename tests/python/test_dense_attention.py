"""Dense attention in the vendor stand-in: fused_infer_attention_score_v2
over its layouts, head counts and dtypes, and la, against
scaled_dot_product_attention on the same data; the calls that keep the fill
pattern; both builds of the stand-in's arithmetic."""
import json

import pytest
import torch

import support

NPU = "npu"
F = torch.nn.functional
B, SQ, SKV, D, DV = 2, 5, 7, 8, 6
WINDOW = 2147483647

# Tolerances against a float64 reference: a correctly rounded result is
# within half a unit in the last place (2 ** -11 of the value in float16,
# 2 ** -8 in bfloat16); the stand-in computes in float32 and rounds once.
TOLERANCE = {torch.float32: dict(rtol=1e-5, atol=1e-6), torch.float16: dict(rtol=2 ** -10, atol=1e-6),
             torch.bfloat16: dict(rtol=2 ** -7, atol=1e-6)}

# Input layout -> (query layout, output layout), as the operator's table has them.
LAYOUTS = {
    "BSH": ("BSH", "BSH"), "BSND": ("BSND", "BSND"), "BNSD": ("BNSD", "BNSD"), "NSD": ("NSD", "NSD"),
    "TND": ("TND", "TND"), "NTD": ("NTD", "NTD"), "BNSD_BSND": ("BNSD", "BSND"), "BSH_BNSD": ("BSH", "BNSD"),
    "BSND_BNSD": ("BSND", "BNSD"), "NTD_TND": ("NTD", "TND"), "BSH_NBSD": ("BSH", "NBSD"),
    "BSND_NBSD": ("BSND", "NBSD"), "BNSD_NBSD": ("BNSD", "NBSD"), "TND_NTD": ("TND", "NTD"),
}
# Layouts without a batch dimension: one sequence.
UNBATCHED = {"NSD", "TND", "NTD"}


def arrange(t, layout):
    """A [B, N, S, D] tensor in `layout` (contiguous)."""
    if layout in UNBATCHED:
        t = t[0]
        return {"NSD": t, "NTD": t, "TND": t.transpose(0, 1)}[layout].contiguous()
    return {"BNSD": t, "BSND": t.transpose(1, 2), "BSH": t.transpose(1, 2).flatten(2),
            "NBSD": t.transpose(0, 1)}[layout].contiguous()


def reference(q, k, v, scale):
    """scaled_dot_product_attention and the log-sum-exp of the scaled
    scores, in float64, grouped-query heads as torch repeats them."""
    q, k, v = q.double(), k.double(), v.double()
    out = F.scaled_dot_product_attention(q, k, v, scale=scale, enable_gqa=True)
    group = q.shape[1] // k.shape[1]
    scores = scale * q @ k.repeat_interleave(group, 1).transpose(-1, -2)
    return out, torch.logsumexp(scores, -1, keepdim=True)


def inputs(heads, kv_heads, dtype, batch=B, generator_seed=0):
    g = torch.Generator().manual_seed(generator_seed)
    q = torch.randn(batch, heads, SQ, D, generator=g).to(dtype)
    k = torch.randn(batch, kv_heads, SKV, D, generator=g).to(dtype)
    v = torch.randn(batch, kv_heads, SKV, DV, generator=g).to(dtype)
    return q, k, v


def fia(q, k, v, layout, heads, kv_heads, **kwargs):
    query_layout, _ = LAYOUTS[layout]
    if query_layout in UNBATCHED and query_layout != "NSD":
        kwargs.setdefault("actual_seq_qlen", [SQ])
        kwargs.setdefault("actual_seq_kvlen", [SKV])
    return torch.ops.sorvilsd.fused_infer_attention_score_v2(
        arrange(q, query_layout).to(NPU), arrange(k, query_layout).to(NPU), arrange(v, query_layout).to(NPU),
        num_query_heads=heads, num_key_value_heads=kv_heads, softmax_scale=0.3, input_layout=layout, **kwargs)


HEADS = [(4, 4), (4, 0), (4, 2), (4, 1)]  # 0: as many as query heads


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16], ids=str)
@pytest.mark.parametrize("heads,kv_heads", HEADS, ids=lambda h: str(h))
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_fused_attention_equals_sdpa(lib, calls, queue_mode, layout, heads, kv_heads, dtype):
    batch = 1 if LAYOUTS[layout][0] in UNBATCHED else B
    q, k, v = inputs(heads, kv_heads or heads, dtype, batch)
    out, lse = fia(q, k, v, layout, heads, kv_heads, return_softmax_lse=True)
    expected, expected_lse = reference(q, k, v, 0.3)
    assert out.dtype == dtype
    torch.testing.assert_close(out.cpu().double(), arrange(expected, LAYOUTS[layout][1]), **TOLERANCE[dtype])
    if LAYOUTS[layout][0] in ("TND", "NTD"):
        expected_lse = expected_lse[0].transpose(0, 1)  # [T, N, 1]
    torch.testing.assert_close(lse.cpu().double(), expected_lse, rtol=1e-6, atol=1e-6)


def test_fused_attention_without_lse_leaves_the_placeholder(lib, calls, queue_mode):
    q, k, v = inputs(4, 2, torch.float32)
    out, lse = fia(q, k, v, "BNSD", 4, 2)
    torch.testing.assert_close(out.cpu().double(), reference(q, k, v, 0.3)[0], **TOLERANCE[torch.float32])
    assert lse.shape == (0,)


@pytest.mark.parametrize("dtype,out_dtype", [(torch.float16, torch.float32), (torch.float32, torch.bfloat16)],
                         ids=str)
def test_output_dtype_of_its_own(lib, calls, queue_mode, dtype, out_dtype):
    q, k, v = inputs(4, 2, dtype)
    out, _ = fia(q, k, v, "BNSD", 4, 2, out_dtype=out_dtype)
    assert out.dtype == out_dtype
    torch.testing.assert_close(out.cpu().double(), reference(q, k, v, 0.3)[0], **TOLERANCE[out_dtype])


# Views: what a diffusers processor hands over, and a slice at an offset.
def bnsd_from_bsnd(t):
    return t.transpose(1, 2).contiguous().transpose(1, 2)


def bnsd_column_major(t):
    return t.transpose(2, 3).contiguous().transpose(2, 3)


def bsnd_offset_slice(t):
    return torch.cat([t, t], 3)[..., t.shape[3]:].transpose(1, 2)


VIEWS = [("fia", bnsd_from_bsnd, "BNSD"), ("fia", bnsd_column_major, "BNSD"), ("fia", bsnd_offset_slice, "BSND"),
         ("la", bnsd_from_bsnd, "BNSD"), ("la", bnsd_column_major, "BNSD")]


@pytest.mark.parametrize("op,view,layout", VIEWS, ids=lambda x: getattr(x, "__name__", str(x)))
def test_strided_views(lib, calls, queue_mode, op, view, layout):
    q, k = inputs(4, 4, torch.float16)[:2]
    v = torch.randn(B, 4, SKV, D).half()  # la takes values of the keys' sizes
    qn, kn, vn = (view(t.to(NPU)) for t in (q, k, v))
    assert not qn.is_contiguous()
    if op == "fia":
        out, _ = torch.ops.sorvilsd.fused_infer_attention_score_v2(qn, kn, vn, num_query_heads=4,
                                                                   softmax_scale=0.3, input_layout=layout)
        out = out.transpose(1, 2) if layout == "BSND" else out
        tolerance = TOLERANCE[torch.float16]
    else:
        _, out = torch.ops.sorvilsd.la(qn, kn, vn, scale_value=0.3, head_num=4, pre_tokens=WINDOW,
                                       next_tokens=WINDOW)
        tolerance = TOLERANCE[torch.float32]  # float32 output
    torch.testing.assert_close(out.cpu().double(), reference(q, k, v, 0.3)[0], **tolerance)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.float64], ids=str)
def test_la_dense(lib, calls, queue_mode, dtype):
    q, k, v = inputs(3, 3, dtype)
    v = torch.randn(B, 3, SKV, D).to(dtype)
    first, out = torch.ops.sorvilsd.la(q.to(NPU), k.to(NPU), v.to(NPU), scale_value=0.3, head_num=3,
                                       pre_tokens=WINDOW, next_tokens=WINDOW)
    expected, expected_lse = reference(q, k, v, 0.3)
    assert out.dtype == first.dtype == torch.float32
    torch.testing.assert_close(out.cpu().double(), expected, rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(first.cpu().double(), expected_lse.squeeze(-1), rtol=1e-6, atol=1e-6)


def test_keys_of_length_zero(lib, calls, queue_mode):
    q, k, v = inputs(2, 2, torch.float32)
    k, v = k[:, :, :0], v[:, :, :0]
    out, lse = fia(q, k, v, "BNSD", 2, 2, return_softmax_lse=True)
    assert torch.equal(out.cpu(), torch.zeros(B, 2, SQ, DV))
    assert torch.equal(lse.cpu(), torch.full((B, 2, SQ, 1), -torch.inf))


def pattern(t, base):
    return base + torch.arange(t.numel(), dtype=torch.float64).reshape(t.shape)


# Calls whose arithmetic the stand-in does not know: they keep the pattern.
# Each is a dense call (B, N = 2, S and D as above) but for one argument.
ONE_SEQUENCE = dict(actual_seq_qlen=[SQ], actual_seq_kvlen=[SKV])
PATTERN_CALLS = [
    pytest.param("BNSD", dict(atten_mask=torch.zeros(SQ, SKV, dtype=torch.bool)), id="atten_mask"),
    pytest.param("BNSD", dict(pse_shift=torch.zeros(B, 2, SQ, SKV)), id="pse_shift"),
    pytest.param("BNSD", dict(learnable_sink=torch.zeros(2)), id="learnable_sink"),
    pytest.param("BNSD", dict(dequant_scale_query=torch.ones(1)), id="dequant_scale_query"),
    pytest.param("BNSD", dict(sparse_mode=1), id="sparse_mode 1"),
    pytest.param("BNSD", dict(key_quant_mode=1), id="key_quant_mode 1"),
    pytest.param("BNSD", dict(pre_tokens=SKV - 1), id="pre_tokens short of the keys"),
    pytest.param("BNSD", dict(next_tokens=0), id="next_tokens 0"),
    pytest.param("BNSD", dict(actual_seq_qlen=[SQ, SQ]), id="BNSD with sequence lengths"),
    pytest.param("BNSD", dict(num_query_heads=1), id="heads other than the query's"),
    pytest.param("BNSD", dict(out_dtype=torch.int8), id="int8 output"),
    pytest.param("TND", dict(), id="TND without lengths"),
    pytest.param("TND", dict(actual_seq_qlen=[2, SQ], actual_seq_kvlen=[3, SKV]), id="TND two sequences"),
    pytest.param("TND", dict(ONE_SEQUENCE, actual_seq_qlen=[SQ - 1]), id="TND shorter than its tokens"),
]


@pytest.mark.parametrize("layout,kwargs", PATTERN_CALLS)
def test_calls_that_keep_the_pattern(lib, calls, queue_mode, layout, kwargs):
    q, k, v = inputs(2, 2, torch.float16, 1 if layout == "TND" else B)
    kwargs = {name: value.to(NPU) if isinstance(value, torch.Tensor) else value for name, value in kwargs.items()}
    kwargs.setdefault("num_query_heads", 2)
    out, lse = torch.ops.sorvilsd.fused_infer_attention_score_v2(
        *(arrange(t, layout).to(NPU) for t in (q, k, v)), input_layout=layout, return_softmax_lse=True, **kwargs)
    assert torch.equal(out.cpu().double(), pattern(out, 3).to(out.dtype).double())
    assert torch.equal(lse.cpu().double(), pattern(lse, 5))


def test_baseline_build_computes_the_same(lib):
    """The stand-in's arithmetic is built twice (baseline and AVX2 + FMA);
    VEXA_DENSE_ISA=baseline keeps the baseline one on any CPU."""
    result = support.run_python("""
        import json, torch, support
        support.load_library()
        g = torch.Generator().manual_seed(1)
        q, k, v = (torch.randn(2, 4, 300, 16, generator=g) for _ in range(3))
        fused, lse = torch.ops.sorvilsd.fused_infer_attention_score_v2(
            q.to("npu"), k[:, :2].to("npu"), v[:, :2].to("npu"), num_query_heads=4, num_key_value_heads=2,
            softmax_scale=0.25, input_layout="BNSD", return_softmax_lse=True)
        first, la = torch.ops.sorvilsd.la(q.to("npu"), k.to("npu"), v.to("npu"), scale_value=0.25, head_num=4,
                                          next_tokens=2147483647)
        d = torch.float64
        ref = torch.nn.functional.scaled_dot_product_attention(q.to(d), k[:, :2].to(d), v[:, :2].to(d),
                                                               scale=0.25, enable_gqa=True)
        ref_la = torch.nn.functional.scaled_dot_product_attention(q.to(d), k.to(d), v.to(d), scale=0.25)
        print(json.dumps([(fused.cpu().to(d) - ref).abs().max().item(),
                          (la.cpu().to(d) - ref_la).abs().max().item()]))
    """, env={"VEXA_DENSE_ISA": "baseline"})
    assert result.returncode == 0, result.stderr
    assert max(json.loads(result.stdout)) < 1e-5
