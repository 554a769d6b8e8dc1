"""Hostile input for fused_infer_attention_score_v2: layouts, ranks, head
counts, value head sizes, paging, dtype requests and output dtypes."""
import torch
from hypothesis import given
from hypothesis import strategies as st

from common import (MODES, Conv, Model, dtype_codes, evaluate, fits_int64, floats, ints, layouts, optional,
                    output_convs, run_case, scalar_types, tdiv, tensors)

OP = "fused_infer_attention_score_v2"

LAYOUTS = {  # input layout: (query layout, output layout, query rank)
    "BSH": ("BSH", "BSH", 3), "BSND": ("BSND", "BSND", 4), "BNSD": ("BNSD", "BNSD", 4), "TND": ("TND", "TND", 3),
    "NTD": ("NTD", "NTD", 3), "BNSD_BSND": ("BNSD", "BSND", 4), "BSH_BNSD": ("BSH", "BNSD", 3),
    "BSND_BNSD": ("BSND", "BNSD", 4), "NTD_TND": ("NTD", "TND", 3), "BSH_NBSD": ("BSH", "NBSD", 3),
    "BSND_NBSD": ("BSND", "NBSD", 4), "BNSD_NBSD": ("BNSD", "NBSD", 4), "TND_NTD": ("TND", "NTD", 3),
    "NSD": ("NSD", "NSD", 3),
}
# Optional tensors in schema order; the wrapped ones carry a dtype request.
OPTIONALS = ["query_rope", "key_rope", "pse_shift", "atten_mask", "block_table", "dequant_scale1", "quant_scale1",
             "dequant_scale2", "dequant_scale_query", "dequant_scale_key", "dequant_offset_key",
             "dequant_scale_value", "dequant_offset_value", "dequant_scale_key_rope", "quant_scale_out",
             "quant_offset_out", "learnable_sink"]
REQUESTS = ["query_dtype", "key_dtype", "value_dtype", "query_rope_dtype", "key_rope_dtype",
            "key_shared_prefix_dtype", "value_shared_prefix_dtype", "dequant_scale_query_dtype",
            "dequant_scale_key_dtype", "dequant_scale_value_dtype", "dequant_scale_key_rope_dtype"]
# Vendor order of the converted tensors before the two outputs: (optional name or input, request name).
VENDOR_TENSORS = [("query", "query_dtype"), ("key", "key_dtype"), ("value", "value_dtype"), ("pse_shift", None),
                  ("atten_mask", None), ("dequant_scale1", None), ("quant_scale1", None), ("dequant_scale2", None),
                  ("quant_scale_out", None), ("quant_offset_out", None), ("block_table", None),
                  ("dequant_scale_key", "dequant_scale_key_dtype"), ("dequant_offset_key", None),
                  ("dequant_scale_value", "dequant_scale_value_dtype"), ("dequant_offset_value", None),
                  ("query_rope", "query_rope_dtype"), ("key_rope", "key_rope_dtype"),
                  ("dequant_scale_key_rope", "dequant_scale_key_rope_dtype"),
                  ("dequant_scale_query", "dequant_scale_query_dtype"), ("learnable_sink", None)]


def query_bnsd(m, q, layout, heads):
    s = lambda d: m.size(q, d)  # noqa: E731
    if layout == "BSH":
        return s(0), heads, s(1), tdiv(s(2), heads)
    if layout == "BSND":
        return s(0), s(2), s(1), s(3)
    if layout == "BNSD":
        return s(0), s(1), s(2), s(3)
    if layout == "NSD":
        return 1, s(0), s(1), s(2)
    m.fail(f"layout is not supported as BNSD-like query layout: {layout}")


def query_tnd(m, q, layout):
    if layout == "TND":
        return m.size(q, 0), m.size(q, 1), m.size(q, 2)
    if layout == "NTD":
        return m.size(q, 1), m.size(q, 0), m.size(q, 2)
    m.fail(f"layout is not supported as TND-like query layout: {layout}")


def model_fia(q, k, v, opt, req, nqh, nkv, layout, lse, out_dtype):
    m = Model(OP)
    m.dispatch(q, k, v, *opt.values())
    m.dtypes(out_dtype=out_dtype)
    m.devices(query=q, key=k, value=v, **opt)
    m.check(nqh > 0, f"num_query_heads should be greater than 0, but got {nqh}")
    m.check(nkv >= 0, f"num_key_value_heads should be greater than or equal to 0, but got {nkv}")
    if nkv == 0:
        nkv = nqh
    m.check(layout in LAYOUTS, f"unsupported fused_infer_attention_score input_layout: {layout}")
    ql, ol, qdim = LAYOUTS[layout]
    m.check(len(q.shape) == qdim, f"query dim does not match input_layout {layout}")
    vr = len(v.shape)
    if opt["block_table"] is not None:
        if vr == 3:
            vd = tdiv(v.shape[2], nkv)
        elif vr == 4:
            vd = v.shape[3]
        elif vr == 5:
            # Sizes of an empty value can be huge: a product past int64 is
            # refused, not wrapped.
            vd = v.shape[2] * v.shape[4]
            m.check(fits_int64(vd), f"value head size {v.shape[2]} x {v.shape[4]} overflows int64.")
        else:
            m.fail(f"when page attention is enabled, value dim should be 3, 4, or 5, but got {vr}")
    else:
        m.check(vr == len(q.shape), "when page attention is disabled, value dim should equal query dim.")
        vd = tdiv(v.shape[2], nkv) if ql == "BSH" else v.shape[3] if ql in ("BSND", "BNSD") else v.shape[2]
    if out_dtype is not None:
        dtype = out_dtype
    elif opt["quant_scale_out"] is not None:
        dtype = torch.int8
    elif q.dtype == torch.int8:
        dtype = opt["query_rope"].dtype if opt["query_rope"] is not None else torch.float16
    else:
        dtype = q.dtype
    eff = lambda d: vd if vd != 0 and d != 0 else d  # noqa: E731
    if ol == "BSH":
        b, n, s, d = query_bnsd(m, q, ql, nqh)
        # nqh x vd replaces the query's hidden size unless either is 0.
        h = q.shape[2]
        if h != 0:
            m.check(fits_int64(nqh * vd), f"output hidden size {nqh} x {vd} overflows int64.")
            h = nqh * vd or h
        shape = (b, s, h)
    elif ol in ("BSND", "BNSD", "NBSD", "NSD"):
        b, n, s, d = query_bnsd(m, q, ql, nqh)
        shape = {"BSND": (b, s, n, eff(d)), "BNSD": (b, n, s, eff(d)), "NBSD": (n, b, s, eff(d)),
                 "NSD": (n, s, eff(d))}[ol]
    else:
        t, n, d = query_tnd(m, q, ql)
        shape = (t, n, eff(d)) if ol == "TND" else (n, t, eff(d))
    m.alloc(shape, dtype)
    if not lse:
        m.alloc((0,), torch.float32)
    elif layout in ("TND", "NTD", "TND_NTD", "NTD_TND"):
        t, n, _ = query_tnd(m, q, ql)
        m.alloc((t, n, 1), torch.float32)
    else:
        b, n, s, _ = query_bnsd(m, q, ql, nqh)
        m.alloc((b, n, s, 1), torch.float32)
    tensors_ = dict(opt, query=q, key=k, value=v)
    converted = [Conv(tensors_[name], req.get(r) if r else None, wrapper=r is not None)
                 for name, r in VENDOR_TENSORS]
    converted += output_convs(m)
    return m.reach("krinnEagleFusedInferAttentionScoreV5", converted, [46, 47])


@st.composite
def fia_case(draw):
    layout = draw(layouts(list(LAYOUTS)))
    rank = LAYOUTS[layout][2] if layout in LAYOUTS and draw(st.integers(0, 4)) else None
    dtype = draw(st.sampled_from([torch.float16, torch.bfloat16, torch.int8, torch.uint8, None]))
    q = draw(tensors(rank=rank, dtype=dtype))
    k = draw(st.one_of(tensors(shape=q.shape, dtype=q.dtype), tensors()))
    paged = draw(st.integers(0, 3)) == 0
    v = draw(st.one_of(tensors(shape=q.shape, dtype=q.dtype), tensors(rank=draw(st.integers(2, 6)) if paged else None)))
    opt = {}
    for name in OPTIONALS:
        present = draw(st.integers(0, 4)) == 0 or (name == "block_table" and paged)
        opt[name] = draw(tensors(dtype=draw(st.sampled_from([torch.uint8, None])))) if present else None
    req = {name: draw(dtype_codes()) if draw(st.integers(0, 2)) == 0 else None for name in REQUESTS}
    return layout, q, k, v, opt, req


@given(data=st.data())
def test_fused_infer_attention_score_v2(vexa, data):
    layout, q, k, v, opt, req = data.draw(fia_case(), label="tensors")
    nqh = data.draw(ints(st.sampled_from([1, 2, 4, 8])), label="num_query_heads")
    nkv = data.draw(ints(st.sampled_from([0, 1, 2])), label="num_key_value_heads")
    lse = data.draw(st.booleans(), label="return_softmax_lse")
    out_dtype = data.draw(optional(scalar_types()), label="out_dtype") if data.draw(st.integers(0, 3)) == 0 else None
    kw = dict(num_query_heads=nqh, num_key_value_heads=nkv, softmax_scale=data.draw(floats()),
              pre_tokens=data.draw(ints()), next_tokens=data.draw(ints()), input_layout=layout,
              sparse_mode=data.draw(ints()), block_size=data.draw(ints()), query_quant_mode=data.draw(ints()),
              key_quant_mode=data.draw(ints()), value_quant_mode=data.draw(ints()), inner_precise=data.draw(ints()),
              return_softmax_lse=lse, out_dtype=out_dtype,
              actual_seq_qlen=data.draw(optional(st.lists(ints(), max_size=4))),
              actual_seq_kvlen=data.draw(optional(st.lists(ints(), max_size=4))))
    kw.update(req)
    plans = dict(opt, query=q, key=k, value=v)
    present = {n: t for n, t in opt.items() if t is not None}
    requests = {n: r for n, r in req.items() if r is not None}
    run_case(vexa, torch.ops.sorvilsd.fused_infer_attention_score_v2, plans,
             lambda t: ((t["query"], t["key"], t["value"]), dict(kw, **{n: t[n] for n in OPTIONALS})),
             evaluate(model_fia, q, k, v, opt, req, nqh, nkv, layout, lse, out_dtype),
             f"{OP}(query={q}, key={k}, value={v}, {present}, {requests}, "
             f"{ {n: kw[n] for n in ('num_query_heads', 'num_key_value_heads', 'input_layout', 'return_softmax_lse', 'out_dtype')} })",
             data.draw(MODES))

