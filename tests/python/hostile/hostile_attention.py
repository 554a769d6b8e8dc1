"""Hostile input for the attention operators with plain tensor arguments:
la, rainfusionattention, block_sparse_attention, sparse_block_estimate,
ada_block_sparse_attention, eagle_quant_block_sparse_attention."""
from dataclasses import dataclass
from typing import Optional

import torch
from hypothesis import given
from hypothesis import strategies as st

from common import (DTYPE_NAMES, INT64_MAX, MODES, Conv, Model, TensorPlan, evaluate, floats, ints, layouts,
                    optional, output_convs, run_case, scalar_types, tensors)

ATTENTION_DTYPES = [torch.float16, torch.bfloat16, torch.float32, torch.int8]


@st.composite
def qkv(draw, ranks=(3, 4)):
    """A query, key and value that often agree with each other."""
    rank = draw(st.sampled_from(list(ranks) + [None]))
    q = draw(tensors(rank=rank, dtype=draw(st.one_of(st.sampled_from(ATTENTION_DTYPES), st.none()))))
    k = draw(st.one_of(tensors(shape=q.shape, dtype=q.dtype), tensors()))
    v = draw(st.one_of(tensors(shape=q.shape, dtype=q.dtype), tensors()))
    return q, k, v


def int_lists():
    return st.lists(ints(st.integers(0, 64)), max_size=5)


# ---------------------------------------------------------------------------
# la
# ---------------------------------------------------------------------------
def model_la(q, k, v, masks):
    m = Model("la")
    m.dispatch(q, k, v, *masks)
    m.devices(query=q, key=k, value=v, **dict(zip(("atten_mask", "alibi_mask", "drop_mask"), masks)))
    rank = len(q.shape)
    m.check(rank == 4, f"The first input dimension of la must be 4 but got {rank}", exc=ValueError)
    m.alloc(q.shape[:3], torch.float32, like=q)
    m.alloc(q.shape, torch.float32, like=q)
    inputs = [Conv(t) for t in (q, k, v, *masks)]
    return m.reach("krinnLaserAttention", inputs + output_convs(m), [13, 14])


@given(data=st.data())
def test_la(vexa, data):
    q, k, v = data.draw(qkv(ranks=(4,)), label="qkv")
    masks = [data.draw(optional(tensors()), label=n) for n in ("atten_mask", "alibi_mask", "drop_mask")]
    kw = dict(scale_value=data.draw(floats()), head_num=data.draw(ints()),
              input_layout=data.draw(layouts(["BNSD", "BSND", "BSH"])), keep_prob=data.draw(floats()),
              pre_tokens=data.draw(ints()), next_tokens=data.draw(ints()), is_highPrecision=data.draw(st.booleans()))
    run_case(vexa, torch.ops.sorvilsd.la, {"q": q, "k": k, "v": v, "m0": masks[0], "m1": masks[1], "m2": masks[2]},
             lambda t: ((t["q"], t["k"], t["v"], t["m0"], t["m1"], t["m2"]), kw),
             evaluate(model_la, q, k, v, masks), f"la(query={q}, key={k}, value={v}, masks={masks}, {kw})",
             data.draw(MODES))


# ---------------------------------------------------------------------------
# rainfusionattention
# ---------------------------------------------------------------------------
def model_rainfusion(q, k, v, sel, seln, mask, table, q_layout, kv_layout):
    m = Model("rainfusionattention")
    m.dispatch(q, k, v, sel, seln, mask, table)
    m.devices(query=q, key=k, value=v, select_idx=sel, select_num_idx=seln, attn_mask=mask, block_table=table)
    m.check(q_layout in ("TND", "BNSD"), "q_input_layout only supports 'TND' and 'BNSD' now.")
    m.check(kv_layout in ("TND", "BNSD"), "kv_input_layout only supports 'TND' and 'BNSD' now.")
    # Fewer than 3 dimensions: rejected before any allocation (the
    # implementer's choice); the message is the implementation's own.
    m.check(len(q.shape) >= 3, f"query must have at least 3 dimensions, but got {len(q.shape)}.")
    m.alloc(q.shape, q.dtype, like=q)
    m.alloc(q.shape[:3], q.dtype, like=q)
    inputs = [Conv(t) for t in (q, k, v, sel, seln, mask, table)]
    return m.reach("krinnRainFusionAttention", inputs + output_convs(m), [17, 18])


@given(data=st.data())
def test_rainfusionattention(vexa, data):
    q, k, v = data.draw(qkv(), label="qkv")
    sel = data.draw(tensors(dtype=data.draw(st.sampled_from([torch.int32, torch.int64, None]))), label="select_idx")
    seln = data.draw(tensors(), label="select_num_idx")
    mask = data.draw(optional(tensors()), label="attn_mask")
    table = data.draw(optional(tensors()), label="block_table")
    q_layout = data.draw(layouts(["TND", "BNSD"]), label="q_input_layout")
    kv_layout = data.draw(layouts(["TND", "BNSD"]), label="kv_input_layout")
    kw = dict(blockshape=data.draw(int_lists()), actual_seq_qlen=data.draw(optional(int_lists())),
              actual_seq_kvlen=data.draw(optional(int_lists())), q_input_layout=q_layout,
              kv_input_layout=kv_layout, head_num=data.draw(ints()), mask_type=data.draw(ints()),
              scale=data.draw(floats()), inner_precise=data.draw(ints()), block_size=data.draw(ints()))
    plans = {"q": q, "k": k, "v": v, "sel": sel, "seln": seln, "mask": mask, "table": table}
    run_case(vexa, torch.ops.sorvilsd.rainfusionattention, plans,
             lambda t: ((t["q"], t["k"], t["v"], t["sel"], t["seln"]),
                        dict(kw, attn_mask=t["mask"], block_table=t["table"])),
             evaluate(model_rainfusion, q, k, v, sel, seln, mask, table, q_layout, kv_layout),
             f"rainfusionattention(query={q}, key={k}, value={v}, select_idx={sel}, select_num_idx={seln}, "
             f"attn_mask={mask}, block_table={table}, {kw})", data.draw(MODES))


# ---------------------------------------------------------------------------
# block_sparse_attention
# ---------------------------------------------------------------------------
# The two block-sparse operators share their arguments but for the scales'
# names, their layout checks, their LSE and the shape of their vendor call.
@dataclass
class BlockSparseCall:
    q: TensorPlan
    k: TensorPlan
    v: TensorPlan
    mask: Optional[TensorPlan]
    scales: dict  # argument name -> plan or None, in vendor order
    kw: dict  # the plain keyword arguments

    def plans(self):
        return dict(q=self.q, k=self.k, v=self.v, mask=self.mask, **self.scales)

    def call(self, built):
        kwargs = dict(self.kw, **{n: built[n] for n in self.scales})
        return (built["q"], built["k"], built["v"], built["mask"]), kwargs

    def __str__(self):
        return f"query={self.q}, key={self.k}, value={self.v}, mask={self.mask}, {self.scales}, {self.kw}"


@st.composite
def block_sparse_calls(draw, scale_names, scale_odds):
    q, k, v = draw(qkv(), label="qkv")
    mask = draw(optional(tensors()), label="block_sparse_mask")
    scales = {n: draw(optional(tensors()), label=n) if draw(st.integers(0, scale_odds)) == 0 else None
              for n in scale_names}
    q_layout = draw(layouts(["TND", "BNSD"]), label="q_input_layout")
    kv_layout = draw(st.one_of(st.just(q_layout), layouts(["TND", "BNSD"])), label="kv_input_layout")
    seq = draw(optional(int_lists()), label="actual_seq_lengths")
    seq_kv = draw(optional(int_lists()), label="actual_seq_lengths_kv")
    lse_flag = draw(ints(st.sampled_from([0, 1])), label="softmax_lse_flag")
    kw = dict(block_shape=draw(int_lists()), q_input_layout=q_layout, kv_input_layout=kv_layout,
              num_key_value_heads=draw(ints()), scale_value=draw(floats()),
              inner_precise=draw(ints()), actual_seq_lengths=seq, actual_seq_lengths_kv=seq_kv,
              softmax_lse_flag=lse_flag)
    return BlockSparseCall(q, k, v, mask, scales, kw)


def check_block_sparse_layouts(m, prefix, c):
    q_layout, kv_layout = c.kw["q_input_layout"], c.kw["kv_input_layout"]
    m.check(q_layout in ("TND", "BNSD"), f"{prefix}q_input_layout only supports 'TND' and 'BNSD', got {q_layout}")
    m.check(kv_layout in ("TND", "BNSD"), f"{prefix}kv_input_layout only supports 'TND' and 'BNSD', got {kv_layout}")
    m.check(q_layout == kv_layout, f"{prefix}q_input_layout and kv_input_layout must be consistent.")
    m.check(q_layout != "TND" or (c.kw["actual_seq_lengths"] is not None and
                                  c.kw["actual_seq_lengths_kv"] is not None),
            f"{prefix}actual_seq_lengths and actual_seq_lengths_kv are required for TND layout.")


def alloc_block_sparse_lse(m, c):
    dims = (0, 1) if c.kw["q_input_layout"] == "TND" else (0, 1, 2)
    m.alloc(tuple(m.size(c.q, d) for d in dims) + (1,), torch.float32, like=c.q)


def reach_block_sparse(m, vendor, c):
    inputs = [Conv(t) for t in (c.q, c.k, c.v, c.mask, *c.scales.values())]
    outs = output_convs(m)
    lse_flag = c.kw["softmax_lse_flag"]
    if lse_flag == 0:
        outs[1] = Conv(None)
    return m.reach(vendor, inputs + outs, [22, 23 if lse_flag else None])


def model_block_sparse(c):
    m = Model("block_sparse_attention")
    m.dispatch(c.q, c.k, c.v, c.mask, *c.scales.values())
    m.devices(query=c.q, key=c.k, value=c.v, block_sparse_mask=c.mask, **c.scales)
    check_block_sparse_layouts(m, "block_sparse_attention: ", c)
    m.alloc(c.q.shape, torch.bfloat16 if c.scales["q_dequant_scale"] is not None else c.q.dtype, like=c.q)
    alloc_block_sparse_lse(m, c)
    # The default vendor library has the second generation.
    return reach_block_sparse(m, "krinnBlockSparseAttentionV2", c)


@given(data=st.data())
def test_block_sparse_attention(vexa, data):
    c = data.draw(block_sparse_calls(("q_dequant_scale", "k_dequant_scale", "v_dequant_scale"), 3))
    run_case(vexa, torch.ops.sorvilsd.block_sparse_attention, c.plans(), c.call, evaluate(model_block_sparse, c),
             f"block_sparse_attention({c})", data.draw(MODES))


# ---------------------------------------------------------------------------
# sparse_block_estimate
# ---------------------------------------------------------------------------
def model_sparse_block_estimate(q, k, layout, sparse_size, num_heads):
    m = Model("sparse_block_estimate")
    m.dispatch(q, k)
    m.devices(query=q, key=k)
    m.check(num_heads != 0, "num_heads must be nonzero.")
    m.check(sparse_size != 0, "sparse_size must be nonzero.")
    # A negative block length gives a block count that is no size: rejected
    # (the implementer's choice, with the implementation's message).
    m.check(sparse_size > 0, f"sparse_size must be positive, but got {sparse_size}.")
    if layout == "BNSD":
        b, n, s, _ = (m.size(q, d) for d in (0, 1, 2, 3))
    elif layout == "BSND":
        b, n, s, _ = (m.size(q, d) for d in (0, 2, 1, 3))
    elif layout == "BSH":
        b, s, _ = (m.size(q, d) for d in (0, 1, 2))
        n = num_heads
    else:
        m.fail(f"input_layout only supports BNSD, BSND, BSH, but got: {layout}")
    padded = s + sparse_size - 1
    m.check(padded <= INT64_MAX and padded // sparse_size <= INT64_MAX - 31,
            f"block count of sequence length {s} with sparse_size {sparse_size} overflows int64.")
    blocks = padded // sparse_size
    aligned = (blocks + 31) // 32 * 32
    m.alloc((b, n, blocks, aligned), torch.int8, like=q)
    m.alloc((b, n, blocks), torch.int32, like=q)
    return m.reach("krinnSparseBlockEstimate", [Conv(q), Conv(k)] + output_convs(m), [15, 16])


@given(data=st.data())
def test_sparse_block_estimate(vexa, data):
    q = data.draw(tensors(rank=data.draw(st.sampled_from([3, 4, None]))), label="query")
    k = data.draw(st.one_of(tensors(shape=q.shape, dtype=q.dtype), tensors()), label="key")
    layout = data.draw(layouts(["BNSD", "BSND", "BSH"]), label="input_layout")
    sparse_size = data.draw(ints(st.sampled_from([1, 2, 128])), label="sparse_size")
    num_heads = data.draw(ints(st.sampled_from([1, 2, 4])), label="num_heads")
    kw = dict(actual_seq_lengths=data.draw(optional(int_lists())),
              actual_seq_lengths_kv=data.draw(optional(int_lists())), input_layout=layout,
              stride=data.draw(ints()), sparse_size=sparse_size, num_heads=num_heads,
              num_key_value_heads=data.draw(ints()), scale_value=data.draw(floats()),
              threshold=data.draw(floats()), causal=data.draw(st.booleans()), keep_sink=data.draw(st.booleans()),
              keep_recent=data.draw(st.booleans()), row_sparse=data.draw(floats()))
    run_case(vexa, torch.ops.sorvilsd.sparse_block_estimate, {"q": q, "k": k},
             lambda t: ((t["q"], t["k"]), kw), evaluate(model_sparse_block_estimate, q, k, layout, sparse_size,
                                                         num_heads),
             f"sparse_block_estimate(query={q}, key={k}, {kw})", data.draw(MODES))


# ---------------------------------------------------------------------------
# ada_block_sparse_attention
# ---------------------------------------------------------------------------
def model_ada(q, k, v, mask, table, layout):
    m = Model("ada_block_sparse_attention")
    m.dispatch(q, k, v, mask, table)
    m.devices(query=q, key=k, value=v, sparse_mask=mask, sparse_count_table=table)
    m.check(layout != "TND", "input_layout currently does not support 'TND'.")
    m.alloc(q.shape, q.dtype, like=q)
    inputs = [Conv(t) for t in (q, k, v, mask, table)]
    return m.reach("krinnAdaBlockSparseAttention", inputs + output_convs(m), [24])


@given(data=st.data())
def test_ada_block_sparse_attention(vexa, data):
    q, k, v = data.draw(qkv(), label="qkv")
    mask = data.draw(tensors(dtype=data.draw(st.sampled_from([torch.int8, None]))), label="sparse_mask")
    table = data.draw(tensors(dtype=data.draw(st.sampled_from([torch.int32, None]))), label="sparse_count_table")
    layout = data.draw(layouts(["BNSD", "BSND", "BSH", "TND"]), label="input_layout")
    kw = dict(input_layout=layout, sparse_size=data.draw(ints()), num_heads=data.draw(ints()),
              num_key_value_heads=data.draw(ints()), scale_value=data.draw(floats()), causal=data.draw(st.booleans()),
              inner_precise=data.draw(ints()), pre_tokens=data.draw(ints()), next_tokens=data.draw(ints()),
              actual_seq_lengths=data.draw(optional(int_lists())),
              actual_seq_lengths_kv=data.draw(optional(int_lists())))
    run_case(vexa, torch.ops.sorvilsd.ada_block_sparse_attention,
             {"q": q, "k": k, "v": v, "mask": mask, "table": table},
             lambda t: ((t["q"], t["k"], t["v"], t["mask"], t["table"]), kw),
             evaluate(model_ada, q, k, v, mask, table, layout),
             f"ada_block_sparse_attention(query={q}, key={k}, value={v}, sparse_mask={mask}, "
             f"sparse_count_table={table}, {kw})", data.draw(MODES))


# ---------------------------------------------------------------------------
# eagle_quant_block_sparse_attention
# ---------------------------------------------------------------------------
def model_eagle(c):
    m = Model("eagle_quant_block_sparse_attention")
    m.dispatch(c.q, c.k, c.v, c.mask, *c.scales.values())
    m.dtypes(**{n: c.kw[n] for n in ("query_dtype", "key_dtype", "value_dtype", "output_dtype")})
    m.devices(query=c.q, key=c.k, value=c.v, block_sparse_mask=c.mask, **c.scales)
    prefix = "eagle_quant_block_sparse_attention: "
    check_block_sparse_layouts(m, prefix, c)
    if c.kw["output_dtype"] is not None:
        out_type = c.kw["output_dtype"]
    elif c.scales["query_scale"] is not None:
        out_type = torch.bfloat16
    else:
        out_type = c.q.dtype
    m.alloc(c.q.shape, out_type, like=c.q)
    alloc_block_sparse_lse(m, c)
    for name, t in (("query", c.q), ("key", c.k), ("value", c.v)):
        d = c.kw[f"{name}_dtype"]
        m.check(d is None or d == t.dtype or t.dtype == torch.int8,
                f"{prefix}{name}_dtype ({DTYPE_NAMES[d] if d is not None else ''}) is incompatible with tensor "
                f"dtype ({DTYPE_NAMES[t.dtype]})")
    return reach_block_sparse(m, "krinnEagleQuantBlockSparseAttention", c)


@given(data=st.data())
def test_eagle_quant_block_sparse_attention(vexa, data):
    c = data.draw(block_sparse_calls(("query_scale", "key_scale", "value_scale"), 2))
    for name, t in (("query", c.q), ("key", c.k), ("value", c.v)):
        c.kw[f"{name}_dtype"] = data.draw(st.one_of(st.none(), st.just(t.dtype), scalar_types()),
                                          label=f"{name}_dtype")
    c.kw["output_dtype"] = data.draw(optional(scalar_types()), label="output_dtype")
    run_case(vexa, torch.ops.sorvilsd.eagle_quant_block_sparse_attention, c.plans(), c.call,
             evaluate(model_eagle, c), f"eagle_quant_block_sparse_attention({c})", data.draw(MODES))
