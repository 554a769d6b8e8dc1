"""Hostile input for the normalization, elementwise and device-control
operators: mul_add, adaln, adaln_v2, layernorm, la_preprocess,
norm_rope_concat, frequency_regulator."""
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st

from common import (INT64_MAX, MODES, Conv, Model, Out, TensorPlan, device_of, evaluate, fits_int64, floats, ints,
                    optional, output_convs, run_case, shapes, tensors)


@st.composite
def like(draw, shape, dtype, rank=None):
    """Mostly a tensor of `shape` and `dtype`; sometimes anything."""
    if draw(st.integers(0, 4)) == 0:
        return draw(tensors(rank=rank))
    dt = dtype if draw(st.integers(0, 5)) else None
    return draw(tensors(shape=shape, dtype=dt))


# ---------------------------------------------------------------------------
# mul_add
# ---------------------------------------------------------------------------
def model_mul_add(a, b, c):
    m = Model("mul_add")
    m.dispatch(a, b, c)
    m.devices(a=a, b=b, c=c)
    for name, t, tail in (("a", a, "seq_len, hidden_size"), ("b", b, "seq_len, hidden_size"),
                          ("c", c, "1, hidden_size")):
        m.check(len(t.shape) == 3, f"mul_add: {name} must be 3D [batch_size, {tail}], got {len(t.shape)}D")
    sa, sb, sc = a.shape, b.shape, c.shape
    m.check(sa[0] == sb[0] == sc[0], f"mul_add: batch_size must match across inputs, got {sa[0]} vs {sb[0]} vs {sc[0]}")
    m.check(sa[2] == sb[2] == sc[2], f"mul_add: hidden_size must match across inputs, got {sa[2]} vs {sb[2]} vs {sc[2]}")
    m.check(sa[1] == sb[1], f"mul_add: seq_len of a and b must match, got {sa[1]} vs {sb[1]}")
    m.check(sc[1] == 1, f"mul_add: c.size(1) must be 1 (broadcast dim), got {sc[1]}")
    m.check(a.dtype == b.dtype == c.dtype, "mul_add: all inputs must have the same dtype")
    if 0 in sa:
        # An empty `a` gets an empty tensor like it, and no vendor call.
        return m.reach("krinnMulAdd", [], [], outputs=[Out(tuple(sa), a.dtype, device_of(a))], skip_vendor=True)
    m.alloc(sa, a.dtype, like=a)
    return m.reach("krinnMulAdd", [Conv(a), Conv(b), Conv(c)] + output_convs(m), [3])


@given(data=st.data())
def test_mul_add(vexa, data):
    shape = data.draw(shapes(rank=3), label="a shape")
    dtype = data.draw(st.sampled_from([torch.float32, torch.float16, torch.bfloat16, torch.float64]))
    a = data.draw(like(shape, dtype, rank=3), label="a")
    b = data.draw(like(shape, dtype, rank=3), label="b")
    c = data.draw(like((shape[0], 1, shape[2]), dtype, rank=3), label="c")
    run_case(vexa, torch.ops.sorvilsd.mul_add, {"a": a, "b": b, "c": c},
             lambda t: ((t["a"], t["b"], t["c"]), {}), evaluate(model_mul_add, a, b, c),
             f"mul_add(a={a}, b={b}, c={c})", data.draw(MODES))


# ---------------------------------------------------------------------------
# adaln, adaln_v2
# ---------------------------------------------------------------------------
def model_adaln(x, scale, shift, weight, bias, v2):
    m = Model("adaln_v2" if v2 else "adaln")
    m.dispatch(x, scale, shift, weight, bias)
    m.devices(x=x, scale=scale, shift=shift, weight=weight, bias=bias)
    if v2:
        m.check(len(x.shape) == 3, "x must be 3D tensor")
    m.alloc(x.shape, x.dtype, like=x)
    if v2:
        m.alloc((x.shape[0], x.shape[1], 1), x.dtype, like=x)
        m.alloc((x.shape[0], x.shape[1], 1), x.dtype, like=x)
    inputs = [Conv(x), Conv(scale), Conv(shift), Conv(weight), Conv(bias)]
    return m.reach("krinnAdaLayerNormV2" if v2 else "krinnAdaLayerNorm", inputs + output_convs(m),
                   [6, 7, 8] if v2 else [6])


@pytest.mark.parametrize("v2", [False, True], ids=["adaln", "adaln_v2"])
@given(data=st.data())
def test_adaln(vexa, v2, data):
    x = data.draw(tensors(), label="x")
    hidden = (x.shape[-1],) if x.shape else (4,)
    scale = data.draw(like(hidden, x.dtype), label="scale")
    shift = data.draw(like(hidden, x.dtype), label="shift")
    weight = data.draw(optional(like(hidden, x.dtype)), label="weight")
    bias = data.draw(optional(like(hidden, x.dtype)), label="bias")
    epsilon = data.draw(optional(floats()), label="epsilon")
    op = torch.ops.sorvilsd.adaln_v2 if v2 else torch.ops.sorvilsd.adaln
    run_case(vexa, op, {"x": x, "scale": scale, "shift": shift, "weight": weight, "bias": bias},
             lambda t: ((t["x"], t["scale"], t["shift"], t["weight"], t["bias"], epsilon), {}),
             evaluate(model_adaln, x, scale, shift, weight, bias, v2),
             f"{'adaln_v2' if v2 else 'adaln'}(x={x}, scale={scale}, shift={shift}, weight={weight}, bias={bias}, "
             f"epsilon={epsilon})", data.draw(MODES))


# ---------------------------------------------------------------------------
# layernorm
# ---------------------------------------------------------------------------
def model_layernorm(x, normalized_shape, weight, bias):
    m = Model("layernorm")
    m.dispatch(x, weight, bias)
    m.devices(input=x, weight=weight, bias=bias)
    m.alloc(x.shape, x.dtype, like=x)
    rank, norm = len(x.shape), len(normalized_shape)
    m.check(norm <= rank, "normalized_shape must fit within input dimensions, but got normalized_shape.size()="
                          f"{norm} and input.dim()={rank}")
    lead = x.shape[:rank - norm]
    reduced = (0,) if 0 in lead else tuple(lead) + (1,) * norm
    m.alloc(reduced, x.dtype, like=x)
    m.alloc(reduced, x.dtype, like=x)
    return m.reach("krinnLayerNormWithImplMode", [Conv(x), Conv(weight), Conv(bias)] + output_convs(m), [5, 6, 7])


@given(data=st.data())
def test_layernorm(vexa, data):
    x = data.draw(tensors(), label="input")
    tail = data.draw(st.integers(0, len(x.shape)))
    proper = list(x.shape[len(x.shape) - tail:])
    normalized_shape = data.draw(st.one_of(st.just(proper), st.lists(ints(), max_size=8)), label="normalized_shape")
    weight = data.draw(optional(like(tuple(proper), x.dtype)), label="weight")
    bias = data.draw(optional(like(tuple(proper), x.dtype)), label="bias")
    eps = data.draw(floats(), label="eps")
    impl_mode = data.draw(ints(), label="impl_mode")
    run_case(vexa, torch.ops.sorvilsd.layernorm, {"x": x, "weight": weight, "bias": bias},
             lambda t: ((t["x"], normalized_shape, t["weight"], t["bias"], eps, impl_mode), {}),
             evaluate(model_layernorm, x, normalized_shape, weight, bias),
             f"layernorm(input={x}, normalized_shape={normalized_shape}, weight={weight}, bias={bias}, eps={eps}, "
             f"impl_mode={impl_mode})", data.draw(MODES))


# ---------------------------------------------------------------------------
# la_preprocess
# ---------------------------------------------------------------------------
def model_la_preprocess(q, k, v, align_len):
    m = Model("la_preprocess")
    m.dispatch(q, k, v)
    m.devices(query=q, key=k, value=v)
    m.check(align_len > 0, f"align_len must be positive, but got {align_len}")
    for name, t in (("Query", q), ("Key", k), ("Value", v)):
        m.check(len(t.shape) == 4, f"{name} must be 4D tensor")
    heads = [t.shape[2] for t in (q, k, v)]
    dims = [t.shape[3] for t in (q, k, v)]
    m.check(heads[0] == heads[1] == heads[2], f"head_num of query/key/value must match, got {', '.join(map(str, heads))}")
    m.check(dims[0] == dims[1] == dims[2], f"head_dim of query/key/value must match, got {', '.join(map(str, dims))}")
    aligned = []
    for t in (q, k, v):
        length = t.shape[1]
        up = -(-length // align_len) * align_len
        m.check(up <= INT64_MAX, f"align_len is too large: sequence length {length} aligned to {align_len} exceeds "
                                 "the int64 range")
        aligned.append(up)
    for t, up in zip((q, k, v), aligned):
        m.alloc((q.shape[0], t.shape[2], up, t.shape[3]), torch.float16, like=q)
    return m.reach("krinnLaPreprocess", [Conv(q), Conv(k), Conv(v)] + output_convs(m), [4, 5, 6])


@given(data=st.data())
def test_la_preprocess(vexa, data):
    q = data.draw(tensors(rank=data.draw(st.sampled_from([4, 4, 4, None]))), label="query")
    rest = list(q.shape[:1]) + [data.draw(st.integers(0, 6))] + list(q.shape[2:])
    k = data.draw(like(tuple(rest), q.dtype), label="key")
    v = data.draw(like(tuple(rest), q.dtype), label="value")
    align_len = data.draw(ints(st.sampled_from([1, 2, 8, 256])), label="align_len")
    run_case(vexa, torch.ops.sorvilsd.la_preprocess, {"q": q, "k": k, "v": v},
             lambda t: ((t["q"], t["k"], t["v"], align_len), {}),
             evaluate(model_la_preprocess, q, k, v, align_len),
             f"la_preprocess(query={q}, key={k}, value={v}, align_len={align_len})", data.draw(MODES))


# ---------------------------------------------------------------------------
# norm_rope_concat
# ---------------------------------------------------------------------------
NRC_OPTIONALS = ["norm_query_weight", "norm_query_bias", "norm_key_weight", "norm_key_bias",
                 "norm_added_query_weight", "norm_added_query_bias", "norm_added_key_weight", "norm_added_key_bias",
                 "rope_sin", "rope_cos"]


def model_norm_rope_concat(q, k, v, eq, ek, ev, others):
    m = Model("norm_rope_concat")
    m.dispatch(q, k, v, eq, ek, ev, *others)
    m.devices(query=q, key=k, value=v, encoder_query=eq, encoder_key=ek, encoder_value=ev,
              **dict(zip(NRC_OPTIONALS, others)))
    for name, t in (("query", q), ("key", k), ("value", v)):
        m.check(len(t.shape) == 4, f"{name} must be 4D [B,S,N,D], got {len(t.shape)}D")
    B, S, N, D = q.shape
    Sk, Sv = k.shape[1], v.shape[1]
    Eq, Ek, Ev = (m.size(e, 1) if e is not None else 0 for e in (eq, ek, ev))
    for name, seq, enc in (("query", S, Eq), ("key", Sk, Ek), ("value", Sv, Ev)):
        m.check(fits_int64(seq + enc),
                f"{name} sequence length {seq} plus encoder sequence length {enc} overflows int64.")
    m.alloc((B, N, S + Eq, D), q.dtype, like=q)
    m.alloc((B, N, Sk + Ek, D), k.dtype, like=k)
    m.alloc((B, N, Sv + Ev, D), v.dtype, like=v)
    for shape in ((B, S, N, 1), (B, S, N, 1), (B, Sk, N, 1), (B, Sk, N, 1)):
        m.alloc(shape, torch.float32, like=q)
    for e in (Eq, Ek):
        shape = (B, e, N, 1) if e > 0 else (1,)
        m.alloc(shape, torch.float32, like=q)
        m.alloc(shape, torch.float32, like=q)
    inputs = [Conv(t) for t in (q, k, v, eq, ek, ev, *others)]
    return m.reach("krinnNormRopeConcat", inputs + output_convs(m), list(range(22, 33)))


@given(data=st.data())
def test_norm_rope_concat(vexa, data):
    q = data.draw(tensors(rank=data.draw(st.sampled_from([4, 4, 4, None]))), label="query")
    k = data.draw(like(q.shape, q.dtype, rank=4), label="key")
    v = data.draw(like(q.shape, q.dtype, rank=4), label="value")
    enc = [data.draw(optional(like(q.shape, q.dtype, rank=4)), label=n)
           for n in ("encoder_query", "encoder_key", "encoder_value")]
    head = (q.shape[-1],) if q.shape else (2,)
    others = [data.draw(optional(like(head, q.dtype)), label=n) if data.draw(st.integers(0, 3)) == 0 else None
              for n in NRC_OPTIONALS]
    scalars = [data.draw(ints(), label=n) for n in ("norm_type", "norm_added_type", "rope_type", "concat_order")]
    eps = data.draw(floats(), label="eps")
    is_training = data.draw(st.booleans(), label="is_training")
    plans = {"q": q, "k": k, "v": v, "eq": enc[0], "ek": enc[1], "ev": enc[2]}
    plans.update(zip(NRC_OPTIONALS, others))

    def call(t):
        kwargs = {n: t[n] for n in NRC_OPTIONALS}
        kwargs.update(encoder_query=t["eq"], encoder_key=t["ek"], encoder_value=t["ev"], norm_type=scalars[0],
                      norm_added_type=scalars[1], rope_type=scalars[2], concat_order=scalars[3], eps=eps,
                      is_training=is_training)
        return (t["q"], t["k"], t["v"]), kwargs

    present = {n: o for n, o in zip(NRC_OPTIONALS, others) if o is not None}
    run_case(vexa, torch.ops.sorvilsd.norm_rope_concat, plans, call,
             evaluate(model_norm_rope_concat, q, k, v, *enc, others),
             f"norm_rope_concat(query={q}, key={k}, value={v}, encoders={enc}, {present}, ints={scalars}, "
             f"eps={eps}, is_training={is_training})", data.draw(MODES))


# ---------------------------------------------------------------------------
# frequency_regulator
# ---------------------------------------------------------------------------
def model_frequency_regulator(freq):
    m = Model("frequency_regulator")
    m.check(0 <= freq <= 2 ** 32 - 1, f"freq must be in range [0, UINT32_MAX], but got {freq}")
    work = TensorPlan((1,), torch.int32)
    result = m.outputs[m.alloc((1,), torch.int64)]
    # The vendor writes the frequency back into 32 bits, which are widened
    # as signed.
    result.values = [freq - 2 ** 32 if freq >= 2 ** 31 else freq]
    return m.reach("krinnFrequencyRegulator", [Conv(work, code=8)], [None])


@given(freq=ints(st.sampled_from([0, 1, 1800, 2 ** 31, 2 ** 32 - 1, 2 ** 32, -1])), mode=MODES)
def test_frequency_regulator(vexa, freq, mode):
    run_case(vexa, torch.ops.sorvilsd.frequency_regulator, {}, lambda t: ((freq,), {}),
             evaluate(model_frequency_regulator, freq), f"frequency_regulator(freq={freq})", mode)
