"""Hostile input for quant_flash_attn and quant_flash_attn_metadata: byte
tensors with and without their dtype codes, layouts, ranks, huge sizes,
sequence-length tensors of every kind."""
import torch
from hypothesis import given
from hypothesis import strategies as st

from common import (MODES, Conv, Model, TensorPlan, dtype_codes, evaluate, fits_int64, floats, ints, layouts,
                    optional, output_convs, run_case, tensors)

QFA_OPTIONALS = ["block_table", "cu_seqlens_q", "cu_seqlens_kv", "seqused_q", "seqused_kv", "sinks", "attn_mask",
                 "metadata"]
# The wrapped tensors in vendor order, each with the argument of its dtype code.
WRAPPED = [("query", "q_dtype"), ("key", "k_dtype"), ("value", "v_dtype"), ("q_descale", "q_descale_dtype"),
           ("k_descale", "k_descale_dtype"), ("v_descale", "v_descale_dtype")]
CODES = [code for _, code in WRAPPED]


# ---------------------------------------------------------------------------
# quant_flash_attn
# ---------------------------------------------------------------------------
def model_qfa(tensors_, codes, layout_q, layout_out, lse):
    m = Model("quant_flash_attn")
    q, k, v = tensors_["query"], tensors_["key"], tensors_["value"]
    m.dispatch(*tensors_.values())
    m.devices(**tensors_)
    for name, t, code in (("q", q, codes["q_dtype"]), ("k", k, codes["k_dtype"]), ("v", v, codes["v_dtype"])):
        if t.dtype == torch.uint8:
            m.check(code is not None, f"{name}_dtype can not be None when {name} is torch.uint8.")
            m.check(code in (296, 290), f"{name}_dtype must be qeltrix.float4_e2m1fn_x2 or qeltrix.kvfloat8.")
    for name in ("q_descale", "k_descale", "v_descale"):
        code = codes[f"{name}_dtype"]
        if tensors_[name].dtype == torch.uint8:
            m.check(code is not None, f"{name}_dtype can not be None when {name} is torch.uint8.")
            m.check(code == 293, f"{name}_dtype must be qeltrix.float8_e8m0fnu.")
    t = n = d = s = b = 0
    if layout_q == "TND":
        t, n, d = m.size(q, 0), m.size(q, 1), m.size(v, 2)
    elif layout_q == "BSND":
        b, s, n, d = m.size(q, 0), m.size(q, 1), m.size(q, 2), m.size(v, 3)
    else:
        b, n, s, d = m.size(q, 0), m.size(q, 1), m.size(q, 2), m.size(v, 3)
    if codes["q_dtype"] == 296:
        m.check(fits_int64(2 * d), f"output head size 2 x {d} overflows int64.")
        d *= 2
    shape = (t, n, d) if layout_out == "TND" else (b, n, s, d) if layout_out == "BNSD" else (b, s, n, d)
    if lse == 0:
        lse_shape = (0,)
    elif len(q.shape) == 3:
        lse_shape = (q.shape[1], q.shape[0])
    elif layout_q == "BSND":
        lse_shape = (m.size(q, 0), m.size(q, 2), m.size(q, 1))
    else:
        lse_shape = (m.size(q, 0), m.size(q, 1), m.size(q, 2))
    m.alloc(shape, torch.bfloat16)
    m.alloc(lse_shape, torch.float32)
    converted = [Conv(tensors_[name], codes[code], wrapper=True) for name, code in WRAPPED]
    converted += [Conv(tensors_[name]) for name in QFA_OPTIONALS]
    converted += output_convs(m)
    return m.reach("krinnQuantFlashAttn", converted, [31, 32])


@given(data=st.data())
def test_quant_flash_attn(vexa, data):
    dtype = data.draw(st.sampled_from([torch.uint8, torch.int8, torch.float16, torch.bfloat16, None]))
    rank = data.draw(st.sampled_from([3, 4, 4, None]))
    q = data.draw(tensors(rank=rank, dtype=dtype), label="query")
    k = data.draw(st.one_of(tensors(shape=q.shape, dtype=q.dtype), tensors()), label="key")
    v = data.draw(st.one_of(tensors(shape=q.shape, dtype=q.dtype), tensors()), label="value")
    scales = {n: data.draw(tensors(dtype=data.draw(st.sampled_from([torch.uint8, torch.float32, None]))), label=n)
              for n in ("q_descale", "k_descale", "v_descale")}
    opt = {n: data.draw(optional(tensors()), label=n) if data.draw(st.integers(0, 3)) == 0 else None
           for n in QFA_OPTIONALS}
    # Mostly the codes the checks accept, else anything.
    codes = {n: data.draw(st.sampled_from([293] if "descale" in n else [296, 290]), label=n)
             if data.draw(st.integers(0, 3)) else data.draw(dtype_codes(), label=n) for n in CODES}
    layout_q = data.draw(layouts(["BSND", "BNSD", "TND"]), label="layout_q")
    layout_out = data.draw(layouts(["BSND", "BNSD", "TND"]), label="layout_out")
    lse = data.draw(ints(st.sampled_from([0, 1])), label="return_softmax_lse")
    kw = dict(q_quant_mode=data.draw(ints()), k_quant_mode=data.draw(ints()), v_quant_mode=data.draw(ints()),
              quant_block_size_qs=data.draw(ints()), quant_block_size_ks=data.draw(ints()),
              quant_block_size_vs=data.draw(ints()), softmax_scale=data.draw(floats()), mask_mode=data.draw(ints()),
              win_left=data.draw(ints()), win_right=data.draw(ints()), max_seqlen_q=data.draw(ints()),
              max_seqlen_kv=data.draw(ints()), layout_q=layout_q,
              layout_kv=data.draw(layouts(["BSND", "BNSD", "TND"])), layout_out=layout_out,
              softmax_precision=data.draw(ints()), return_softmax_lse=lse)
    kw.update(codes)
    plans = dict(opt, query=q, key=k, value=v, **scales)
    present = {n: t for n, t in opt.items() if t is not None}
    run_case(vexa, torch.ops.sorvilsd.quant_flash_attn, plans,
             lambda t: ((t["query"], t["key"], t["value"], t["q_descale"], t["k_descale"], t["v_descale"],
                         kw["q_quant_mode"], kw["k_quant_mode"], kw["v_quant_mode"]),
                        dict({n: kw[n] for n in kw if not n.endswith("_quant_mode")},
                             **{n: t[n] for n in QFA_OPTIONALS})),
             evaluate(model_qfa, plans, codes, layout_q, layout_out, lse),
             f"quant_flash_attn(query={q}, key={k}, value={v}, {scales}, {present}, {codes}, layout_q={layout_q!r}, "
             f"layout_out={layout_out!r}, return_softmax_lse={lse})", data.draw(MODES))


# ---------------------------------------------------------------------------
# quant_flash_attn_metadata
# ---------------------------------------------------------------------------
SEQ = ["cu_seqlens_q", "cu_seqlens_kv", "seqused_q", "seqused_kv"]


def model_metadata(seq, batch_size):
    # No dispatch step: the operator is also registered for every backend,
    # so tensors of any device reach it.
    m = Model("quant_flash_attn_metadata")
    m.devices(**seq)
    if batch_size is None and seq["cu_seqlens_q"] is not None:
        count = m.size(seq["cu_seqlens_q"], 0)
        if count == 0 and seq["seqused_q"] is not None:
            m.size(seq["seqused_q"], 0)
    elif batch_size is None and seq["seqused_q"] is not None:
        m.size(seq["seqused_q"], 0)
    m.alloc((4096,), torch.int32)
    converted = [Conv(seq[n]) for n in SEQ] + [Conv(TensorPlan((4096,), torch.int32))]
    return m.reach("krinnQuantFlashAttnMetadata", converted, [22])


@given(data=st.data())
def test_quant_flash_attn_metadata(vexa, data):
    seq = {n: data.draw(optional(tensors(dtype=data.draw(st.sampled_from([torch.int32, torch.int64, None])))),
                        label=n) for n in SEQ}
    batch_size = data.draw(optional(ints()), label="batch_size")
    positional = [data.draw(ints(), label=n) for n in ("num_heads_q", "num_heads_kv", "head_dim", "q_quant_mode",
                                                        "k_quant_mode", "v_quant_mode")]
    kw = {n: data.draw(optional(ints()), label=n) for n in ("max_seqlen_q", "max_seqlen_kv", "q_dtype", "k_dtype",
                                                            "v_dtype", "mask_mode", "win_left", "win_right")}
    kw.update({n: data.draw(optional(layouts(["BSND", "BNSD", "TND"])), label=n)
               for n in ("layout_q", "layout_kv", "layout_out")})
    kw["batch_size"] = batch_size
    run_case(vexa, torch.ops.sorvilsd.quant_flash_attn_metadata, seq,
             lambda t: (tuple(positional), dict(kw, **t)), evaluate(model_metadata, seq, batch_size),
             f"quant_flash_attn_metadata({positional}, {seq}, {kw})", data.draw(MODES))
