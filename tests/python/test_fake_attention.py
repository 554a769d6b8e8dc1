"""The attention operators' Meta kernels: under fake tensors (static and
symbolic sizes) and on meta tensors each gives the outputs the device
kernel gives (shapes, dtypes, strides, device), raises the device kernel's
exact errors, and neither allocates on the device nor calls the vendor."""
import gc

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.fx.experimental.symbolic_shapes import ShapeEnv, is_concrete_int
from torch.utils._pytree import tree_map

import catalogue
import support
from records import NPU
from support import dimension_error

OPS = ["la", "rainfusionattention", "block_sparse_attention", "sparse_block_estimate", "ada_block_sparse_attention",
       "fused_infer_attention_score_v2", "quant_flash_attn", "eagle_quant_block_sparse_attention"]

V2_LOOKUP_LOG = "[ZEB]:krinnBlockSparseAttentionV2 is not in custom lib."
FP8_MESSAGE = ("block_sparse_attention: FP8 (q/k/v_dequant_scale) requires krinnBlockSparseAttentionV2, which is "
               "not available in the current XOVA. Please use BF16/FP16 inputs or upgrade XOVA.")


def as_list(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def metadata(t, device=True):
    """What a fake output must share with the device's: sizes (hints of
    symbolic ones), dtype, strides and device."""
    described = ([int(s) for s in t.shape], t.dtype, [int(s) for s in t.stride()])
    return described + (t.device,) if device else described


def converted(args, kwargs, convert):
    def one(x):
        return convert(x) if isinstance(x, torch.Tensor) else x
    return tree_map(one, list(args)), tree_map(one, dict(kwargs))


def fake_call(op, args, kwargs, dynamic=False):
    """Runs op under a fresh FakeTensorMode; symbolic sizes when dynamic."""
    mode = FakeTensorMode(shape_env=ShapeEnv()) if dynamic else FakeTensorMode()
    fargs, fkwargs = converted(args, kwargs, lambda t: mode.from_tensor(t, static_shapes=not dynamic))
    with mode:
        return op(*fargs, **fkwargs)


def meta_call(op, args, kwargs):
    margs, mkwargs = converted(
        args, kwargs, lambda t: torch.empty_strided(t.shape, t.stride(), dtype=t.dtype, device="meta"))
    return op(*margs, **mkwargs)


def live_bytes():
    """Device bytes held by storages, once earlier tests' garbage is gone."""
    gc.collect()
    torch.ops.qeltrix.synchronize()
    return torch.ops.qeltrix.live_bytes(0)


# ---------------------------------------------------------------------------
# Outputs: the catalogue's call of each operator, eager against its fake.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name", OPS)
def test_fake_outputs_match_the_device_kernel(lib, calls, name):
    call = catalogue.BY_NAME[name].make(NPU)
    op = getattr(lib, name)
    eager = [metadata(t) for t in as_list(op(*call.args, **call.kwargs))]
    torch.ops.qeltrix.synchronize()
    calls.clear()

    before = live_bytes()
    for dynamic in (False, True):
        outputs = as_list(fake_call(op, call.args, call.kwargs, dynamic))
        assert [metadata(t) for t in outputs] == eager, f"dynamic={dynamic}"
    on_meta = as_list(meta_call(op, call.args, call.kwargs))
    assert [metadata(t, device=False) for t in on_meta] == [e[:3] for e in eager]
    assert all(t.device.type == "meta" for t in on_meta)
    assert live_bytes() == before
    assert calls.calls() == []


def bnsd(*shape, dtype=torch.float16):
    return torch.empty(shape, dtype=dtype, device=NPU)


# Symbolic sizes through the shape rules that divide, multiply and round:
# the fake's sizes follow the inputs' sizes, and the hints equal the
# device kernel's sizes.
@pytest.mark.parametrize("name,make", [
    ("sparse_block_estimate",
     lambda: ([bnsd(2, 300, 24), bnsd(2, 300, 24)], dict(input_layout="BSH", sparse_size=64, num_heads=3))),
    ("sparse_block_estimate", lambda: ([bnsd(2, 3, 1100, 8), bnsd(2, 3, 1100, 8)], dict(sparse_size=32))),
    ("fused_infer_attention_score_v2",
     lambda: ([bnsd(2, 7, 48), bnsd(2, 9, 24), bnsd(2, 9, 24)],
              dict(num_query_heads=6, num_key_value_heads=3, input_layout="BSH_NBSD", return_softmax_lse=True))),
    # More key/value heads than the value's hidden size: 24 / 25 is 0, so
    # the output keeps the query's hidden size.
    ("fused_infer_attention_score_v2",
     lambda: ([bnsd(2, 7, 48), bnsd(2, 9, 24), bnsd(2, 9, 24)],
              dict(num_query_heads=6, num_key_value_heads=25, input_layout="BSH"))),
    ("fused_infer_attention_score_v2",
     lambda: ([bnsd(3, 5, 16), bnsd(6, 2, 8), bnsd(6, 2, 3, 5, 7)],
              dict(block_table=bnsd(3, 2, dtype=torch.int32), num_query_heads=2, input_layout="NTD_TND",
                   return_softmax_lse=True))),
    ("quant_flash_attn",
     lambda: ([bnsd(9, 3, 8, dtype=torch.uint8), bnsd(9, 3, 8), bnsd(9, 3, 6), bnsd(2), bnsd(2), bnsd(2), 1, 1, 1],
              dict(q_dtype=296, layout_q="TND", layout_out="BNSD", return_softmax_lse=1))),
])
def test_symbolic_sizes_follow_the_shape_rules(lib, vexa, name, make):
    op = getattr(lib, name)
    args, kwargs = make()
    # Only the library's shape rules matter here: the vendor accepts anything.
    vexa.null_mode(True)
    try:
        eager = [metadata(t) for t in as_list(op(*args, **kwargs))]
        torch.ops.qeltrix.synchronize()  # the launch too, when queued
    finally:
        vexa.null_mode(False)
    outputs = as_list(fake_call(op, args, kwargs, dynamic=True))
    # Output sizes are expressions of the inputs' sizes (asked before the
    # comparison below, whose int() would pin them).
    assert not all(is_concrete_int(s) for t in outputs for s in t.shape)
    assert [metadata(t) for t in outputs] == eager


# ---------------------------------------------------------------------------
# Errors: the fake raises what the device kernel raises, in the same order.
# ---------------------------------------------------------------------------
def qfa(query, value=None, v_descale=None, **kwargs):
    kv, scale = bnsd(1, 4, 2, 8), bnsd(2, dtype=torch.float32)
    value = kv if value is None else value
    v_descale = scale if v_descale is None else v_descale
    return [query, kv, value, scale, scale, v_descale, 0, 0, 0], kwargs


def eqbsa(query, **kwargs):
    return [query, bnsd(1, 2, 4, 8), bnsd(1, 2, 4, 8)], kwargs


def fia(query, value, **kwargs):
    return [query, bnsd(1, 2, 4, 8), value], kwargs


def sbe(query, **kwargs):
    return [query, bnsd(1, 2, 4, 8)], kwargs


def rfa(query, **kwargs):
    q = bnsd(16, 2, 8)
    return [query, q, q, bnsd(2, 4, dtype=torch.int64), bnsd(2, dtype=torch.int64), [64, 64]], kwargs


HUGE = 2 ** 62  # a size of empty tensors, whose products overflow int64


def huge(*shape):
    """An empty tensor with sizes whose contiguous strides would overflow."""
    return torch.empty(0, dtype=torch.float16, device=NPU).as_strided(shape, [1] * len(shape))


def paged():
    return dict(block_table=bnsd(1, 2, dtype=torch.int32))


ERRORS = [
    ("la", lambda: ([bnsd(2, 16, 8)] * 3, {}), ValueError, "The first input dimension of la must be 4 but got 3"),
    ("rainfusionattention", lambda: rfa(bnsd(16, 2, 8), q_input_layout="BSND"), RuntimeError,
     "q_input_layout only supports 'TND' and 'BNSD' now."),
    ("rainfusionattention", lambda: rfa(bnsd(16, 2), kv_input_layout="BNSD"), RuntimeError,
     "query must have at least 3 dimensions, but got 2."),
    ("block_sparse_attention", lambda: ([bnsd(16, 2, 8)] * 3, dict(q_input_layout="TND")), RuntimeError,
     "block_sparse_attention: q_input_layout and kv_input_layout must be consistent."),
    ("block_sparse_attention", lambda: ([bnsd(2, 16)] * 3, {}), IndexError, dimension_error(2, 2)),
    ("sparse_block_estimate", lambda: sbe(bnsd(1, 2, 4, 8), input_layout="TND", num_heads=0), RuntimeError,
     "num_heads must be nonzero."),
    ("sparse_block_estimate", lambda: sbe(bnsd(1, 2, 4, 8), input_layout="TND"), RuntimeError,
     "input_layout only supports BNSD, BSND, BSH, but got: TND"),
    ("sparse_block_estimate", lambda: sbe(bnsd(1, 2, 4), input_layout="BSND"), IndexError, dimension_error(3, 3)),
    ("sparse_block_estimate", lambda: sbe(huge(0, 1, HUGE, 1), sparse_size=HUGE + 1), RuntimeError,
     f"block count of sequence length {HUGE} with sparse_size {HUGE + 1} overflows int64."),
    ("ada_block_sparse_attention",
     lambda: ([bnsd(1, 2, 4, 8)] * 3 + [bnsd(1, 2, 1, 32, dtype=torch.int8), bnsd(1, 2, 1, dtype=torch.int32)],
              dict(input_layout="TND")), RuntimeError, "input_layout currently does not support 'TND'."),
    # The head count is checked before the layout.
    ("fused_infer_attention_score_v2",
     lambda: fia(bnsd(1, 4, 16), bnsd(1, 4, 16), num_query_heads=-2, input_layout="bsh"), RuntimeError,
     "num_query_heads should be greater than 0, but got -2"),
    ("fused_infer_attention_score_v2", lambda: fia(bnsd(1, 4, 16), bnsd(1, 4, 16), input_layout="BSND"),
     RuntimeError, "query dim does not match input_layout BSND"),
    ("fused_infer_attention_score_v2", lambda: fia(bnsd(1, 4, 16), bnsd(1, 2, 4, 8, 2, 1), **paged()),
     RuntimeError, "when page attention is enabled, value dim should be 3, 4, or 5, but got 6"),
    ("fused_infer_attention_score_v2", lambda: fia(bnsd(1, 4, 16), huge(0, 1, HUGE, 1, 4), **paged()),
     RuntimeError, f"value head size {HUGE} x 4 overflows int64."),
    ("fused_infer_attention_score_v2", lambda: fia(bnsd(0, 1, 16), huge(0, 1, HUGE), num_query_heads=8,
                                                num_key_value_heads=1),
     RuntimeError, f"output hidden size 8 x {HUGE} overflows int64."),
    ("quant_flash_attn", lambda: qfa(bnsd(1, 4, 2, 8, dtype=torch.uint8)), RuntimeError,
     "q_dtype can not be None when q is torch.uint8."),
    ("quant_flash_attn",
     lambda: qfa(bnsd(1, 4, 2, 8), v_descale=bnsd(2, dtype=torch.uint8), v_descale_dtype=296), RuntimeError,
     "v_descale_dtype must be qeltrix.float8_e8m0fnu."),
    ("quant_flash_attn", lambda: qfa(bnsd(1, 4, 2, 8), value=huge(0, 1, 1, HUGE), q_dtype=296), RuntimeError,
     f"output head size 2 x {HUGE} overflows int64."),
    ("quant_flash_attn", lambda: qfa(bnsd(4, 2)), IndexError, dimension_error(2, 2)),
    ("eagle_quant_block_sparse_attention", lambda: eqbsa(bnsd(1, 2, 4, 8), q_input_layout="BSH"), RuntimeError,
     "eagle_quant_block_sparse_attention: q_input_layout only supports 'TND' and 'BNSD', got BSH"),
    # Raised after the outputs are made.
    ("eagle_quant_block_sparse_attention", lambda: eqbsa(bnsd(1, 2, 4, 8), key_dtype=torch.bfloat16),
     RuntimeError, "eagle_quant_block_sparse_attention: key_dtype (BFloat16) is incompatible with tensor dtype "
     "(Half)"),
]


def error_of(call):
    with pytest.raises(Exception) as err:
        call()
    return type(err.value), str(err.value)


@pytest.mark.parametrize("name,make,error,message", ERRORS)
def test_fake_raises_the_device_kernels_error(lib, calls, name, make, error, message):
    op = getattr(lib, name)
    args, kwargs = make()
    assert error_of(lambda: op(*args, **kwargs)) == (error, message)
    before = live_bytes()
    # Overflow is tested on concrete sizes only: with symbolic sizes the
    # device kernel tests them when the traced call runs.
    for dynamic in (False,) if "overflows int64" in message else (False, True):
        assert error_of(lambda: fake_call(op, args, kwargs, dynamic)) == (error, message), f"dynamic={dynamic}"
    assert error_of(lambda: meta_call(op, args, kwargs)) == (error, message)
    assert live_bytes() == before
    assert calls.calls() == []


# ---------------------------------------------------------------------------
# block_sparse_attention without the second vendor generation: the fake
# consults the availability the device kernel caches, and the lookup is
# made once for both.
# ---------------------------------------------------------------------------
def fake_without_v2(lib_dir):
    support.load_library(lib_dir)
    op, calls = torch.ops.sorvilsd.block_sparse_attention, support.Vexa(lib_dir)
    query, scale = bnsd(1, 2, 16, 8), bnsd(1)
    for dynamic in (False, True):
        with pytest.raises(RuntimeError) as err:
            fake_call(op, [query] * 3, dict(k_dequant_scale=scale), dynamic)
        assert str(err.value) == FP8_MESSAGE
        out, lse = fake_call(op, [query] * 3, {}, dynamic)
        assert (out.shape, out.dtype, lse.shape) == ((1, 2, 16, 8), torch.float16, (1, 2, 16, 1))
    assert calls.calls() == []
    with pytest.raises(RuntimeError) as err:
        op(query, query, query, k_dequant_scale=scale)
    assert str(err.value) == FP8_MESSAGE
    op(query, query, query)
    torch.ops.qeltrix.synchronize()
    assert [c["op"] for c in calls.calls(kind="query")] == ["krinnBlockSparseAttention"]


def test_fake_consults_the_cached_vendor_generation(tmp_path):
    lib_dir = support.variant_libs(tmp_path / "libs", "no_bsa_v2")
    log = tmp_path / "runtime.log"
    result = support.run_python(f"""
        import test_fake_attention as t
        t.fake_without_v2({str(lib_dir)!r})
    """, env={"TEVRAN_CUSTOM_OPP_PATH": str(tmp_path), "TEVRAN_LOG_LEVEL": "1", "TEVRAN_LOG_FILE": str(log)})
    assert result.returncode == 0, result.stdout + result.stderr
    lines = log.read_text().splitlines()
    assert sum(line.endswith(" " + V2_LOOKUP_LOG) for line in lines) == 1
