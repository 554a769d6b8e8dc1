"""fused_infer_attention_score_v2: layout inference (output and LSE shapes,
value head sizes, output dtype), its checks, and the 48 arguments the vendor
operator receives."""
import pytest
import torch

import support

NPU = "npu"
OP = "krinnEagleFusedInferAttentionScoreV5"
CODES = {torch.float32: 0, torch.float16: 1, torch.int8: 2, torch.int32: 3, torch.uint8: 4, torch.int64: 9,
         torch.bfloat16: 27}


def npu(*shape, dtype=torch.float16, device=NPU):
    return torch.randn(*shape).to(dtype).to(device)


def assert_tensor(arg, t, dtype=None):
    """The vendor's tensor describes `t` (with `dtype` as its vendor code, if given)."""
    assert arg["kind"] == "tensor" and arg["null"] is False
    assert arg["dtype"] == (CODES[t.dtype] if dtype is None else dtype)
    assert arg["sizes"] == list(t.shape)
    assert arg["strides"] == list(t.stride())
    assert arg["offset"] == t.storage_offset()
    assert arg["format"] == {3: 47, 4: 0, 5: 30}.get(t.dim(), 2)
    assert arg["storage_dims"] == [t.untyped_storage().nbytes() // t.element_size()]
    assert arg["data"] == t.untyped_storage().data_ptr()


def assert_list_of(arg, t, dtype=None):
    assert arg["kind"] == "tensor_list" and arg["null"] is False
    assert len(arg["elements"]) == 1
    assert_tensor(dict(arg["elements"][0], kind="tensor"), t, dtype)


def scalar(arg):
    return arg["kind"], arg["value"]


def vendor_args(calls):
    torch.ops.qeltrix.synchronize()
    (query,) = calls.calls(kind="query", op=OP)
    assert query["status"] == 0
    assert len(query["args"]) == 48
    return query["args"]


# Positions (1-based) that carry nothing of the caller's, and what they carry.
UNUSED_TENSORS = (13, 14, 16, 17, 22, 23, 24)
UNUSED_ARRAYS = (30, 31)


# ---------------------------------------------------------------------------
# Layout inference
# ---------------------------------------------------------------------------

# (input layout, query, value, output, LSE when requested): 4 query heads of
# size 8, value heads of size 6 (B 2, S 3, value sequence 7, T 5).
LAYOUTS = [
    ("BSH", (2, 3, 32), (2, 7, 24), (2, 3, 24), (2, 4, 3, 1)),
    ("BSND", (2, 3, 4, 8), (2, 7, 4, 6), (2, 3, 4, 6), (2, 4, 3, 1)),
    ("BNSD", (2, 4, 3, 8), (2, 4, 7, 6), (2, 4, 3, 6), (2, 4, 3, 1)),
    ("TND", (5, 4, 8), (9, 4, 6), (5, 4, 6), (5, 4, 1)),
    ("NTD", (4, 5, 8), (4, 9, 6), (4, 5, 6), (5, 4, 1)),
    ("BNSD_BSND", (2, 4, 3, 8), (2, 4, 7, 6), (2, 3, 4, 6), (2, 4, 3, 1)),
    ("BSH_BNSD", (2, 3, 32), (2, 7, 24), (2, 4, 3, 6), (2, 4, 3, 1)),
    ("BSND_BNSD", (2, 3, 4, 8), (2, 7, 4, 6), (2, 4, 3, 6), (2, 4, 3, 1)),
    ("NTD_TND", (4, 5, 8), (4, 9, 6), (5, 4, 6), (5, 4, 1)),
    ("BSH_NBSD", (2, 3, 32), (2, 7, 24), (4, 2, 3, 6), (2, 4, 3, 1)),
    ("BSND_NBSD", (2, 3, 4, 8), (2, 7, 4, 6), (4, 2, 3, 6), (2, 4, 3, 1)),
    ("BNSD_NBSD", (2, 4, 3, 8), (2, 4, 7, 6), (4, 2, 3, 6), (2, 4, 3, 1)),
    ("TND_NTD", (5, 4, 8), (9, 4, 6), (4, 5, 6), (5, 4, 1)),
    ("NSD", (4, 3, 8), (4, 7, 6), (4, 3, 6), (1, 4, 3, 1)),
]


@pytest.mark.parametrize("return_lse", [True, False])
@pytest.mark.parametrize("layout,q,v,out_shape,lse_shape", LAYOUTS)
def test_output_and_lse_shapes(lib, calls, layout, q, v, out_shape, lse_shape, return_lse):
    value = npu(*v)
    out, lse = lib.fused_infer_attention_score_v2(npu(*q), value, value, num_query_heads=4, input_layout=layout,
                                                  return_softmax_lse=return_lse)
    assert out.shape == out_shape and out.dtype == torch.float16 and out.device.type == NPU
    assert lse.shape == (lse_shape if return_lse else (0,))
    assert lse.dtype == torch.float32 and lse.device.type == NPU
    args = vendor_args(calls)
    assert scalar(args[35]) == ("string", layout)
    assert scalar(args[41]) == ("bool", return_lse)
    assert_tensor(args[46], out)
    assert_tensor(args[47], lse)


@pytest.mark.parametrize("layout,q,v,out_shape", [
    # A value without head size leaves the query's; for BSH a zero product
    # leaves the query's hidden size.
    ("BNSD", (2, 4, 3, 8), (2, 4, 7, 0), (2, 4, 3, 8)),
    ("TND_NTD", (5, 4, 8), (9, 4, 0), (4, 5, 8)),
    ("BSH", (2, 3, 32), (2, 7, 0), (2, 3, 32)),
    # A query without head size keeps it, whatever the value's.
    ("BNSD", (2, 4, 3, 0), (2, 4, 7, 6), (2, 4, 3, 0)),
    ("BSH", (2, 3, 0), (2, 7, 24), (2, 3, 0)),
    # BSH takes heads x value head size even when the query's head size is 0.
    ("BSH", (2, 3, 2), (2, 7, 24), (2, 3, 24)),
])
def test_zero_head_sizes(lib, calls, layout, q, v, out_shape):
    value = npu(*v)
    out, _ = lib.fused_infer_attention_score_v2(npu(*q), value, value, num_query_heads=4, input_layout=layout)
    assert out.shape == out_shape


@pytest.mark.parametrize("value_shape,kv_heads,head_size", [
    ((4, 2, 8, 16, 16), 8, 128),  # rank 5: size 2 x size 4
    ((64, 128, 1024), 8, 128),    # rank 3: hidden size / key-value heads
    ((64, 128, 1024), 0, 1024 // 4),  # ... with the query's head count
    ((64, 8, 128, 96), 8, 96),    # rank 4: size 3
])
def test_paged_value_head_size(lib, calls, value_shape, kv_heads, head_size):
    value = npu(*value_shape)
    block_table = torch.zeros(2, 4, dtype=torch.int32, device=NPU)
    # The query's rank need not match the value's once the cache is paged.
    out, _ = lib.fused_infer_attention_score_v2(npu(2, 4, 8, 32), value, value, block_table=block_table,
                                                num_query_heads=4 if kv_heads == 0 else 8,
                                                num_key_value_heads=kv_heads, input_layout="BSND_BNSD")
    assert out.shape[-1] == head_size


@pytest.mark.parametrize("kv_heads,out_shape,vendor_kv_heads", [
    (0, (2, 16, 1024), 8),  # 0 means as many as the query: 1024 / 8 = 128 per head
    (2, (2, 16, 8 * 512), 2),
])
def test_key_value_heads(lib, calls, kv_heads, out_shape, vendor_kv_heads):
    value = npu(2, 64, 1024)
    out, _ = lib.fused_infer_attention_score_v2(npu(2, 16, 1024), value, value, num_query_heads=8,
                                                num_key_value_heads=kv_heads)
    assert out.shape == out_shape
    args = vendor_args(calls)
    assert scalar(args[31]) == ("int64", 8)
    assert scalar(args[36]) == ("int64", vendor_kv_heads)


@pytest.mark.parametrize("query_dtype,rope_dtype,scale_out,out_dtype,expected", [
    (torch.float16, None, False, None, torch.float16),
    (torch.bfloat16, None, False, None, torch.bfloat16),
    (torch.float16, torch.bfloat16, False, None, torch.float16),  # the rope decides for int8 queries only
    (torch.int8, torch.bfloat16, False, None, torch.bfloat16),
    (torch.int8, None, False, None, torch.float16),
    (torch.int8, torch.bfloat16, True, None, torch.int8),
    (torch.bfloat16, None, True, None, torch.int8),
    (torch.float16, None, True, torch.bfloat16, torch.bfloat16),
    (torch.int8, torch.bfloat16, True, torch.float32, torch.float32),
])
def test_output_dtype(lib, calls, query_dtype, rope_dtype, scale_out, out_dtype, expected):
    query = npu(1, 2, 3, 8, dtype=query_dtype)
    value = npu(1, 2, 5, 8, dtype=query_dtype)
    rope = None if rope_dtype is None else npu(1, 2, 3, 4, dtype=rope_dtype)
    scale = npu(1, dtype=torch.float32) if scale_out else None
    out, lse = lib.fused_infer_attention_score_v2(query, value, value, query_rope=rope, quant_scale_out=scale,
                                                  input_layout="BNSD", num_query_heads=2, out_dtype=out_dtype,
                                                  return_softmax_lse=True)
    assert out.dtype == expected
    assert lse.dtype == torch.float32
    assert vendor_args(calls)[46]["dtype"] == CODES[expected]


UNSUPPORTED = "unsupported fused_infer_attention_score input_layout: "

CHECK_FAILURES = [
    # (arguments, query, value, block table, message)
    (dict(input_layout="bsh"), (2, 3, 32), (2, 7, 32), False, UNSUPPORTED + "bsh"),
    (dict(input_layout="BSH_BSND"), (2, 3, 32), (2, 7, 32), False, UNSUPPORTED + "BSH_BSND"),
    (dict(input_layout=""), (2, 3, 32), (2, 7, 32), False, UNSUPPORTED),
    (dict(input_layout="BSND"), (2, 3, 32), (2, 7, 32), False, "query dim does not match input_layout BSND"),
    (dict(input_layout="TND"), (2, 3, 4, 8), (2, 3, 4, 8), False, "query dim does not match input_layout TND"),
    # The head count is checked before the layout.
    (dict(num_query_heads=0, input_layout="bsh"), (2, 3, 32), (2, 7, 32), False,
     "num_query_heads should be greater than 0, but got 0"),
    (dict(num_query_heads=-2), (2, 3, 32), (2, 7, 32), False,
     "num_query_heads should be greater than 0, but got -2"),
    (dict(input_layout="BNSD"), (2, 4, 3, 8), (2, 7, 32), False,
     "when page attention is disabled, value dim should equal query dim."),
    (dict(input_layout="BNSD"), (2, 4, 3, 8), (2, 4, 7, 6, 1), False,
     "when page attention is disabled, value dim should equal query dim."),
    (dict(input_layout="BNSD"), (2, 4, 3, 8), (64, 128), True,
     "when page attention is enabled, value dim should be 3, 4, or 5, but got 2"),
    (dict(input_layout="BNSD"), (2, 4, 3, 8), (1, 2, 3, 4, 5, 6), True,
     "when page attention is enabled, value dim should be 3, 4, or 5, but got 6"),
]


@pytest.mark.parametrize("kwargs,q,v,paged,message", CHECK_FAILURES)
def test_check_failures(lib, calls, kwargs, q, v, paged, message):
    query, value = npu(*q), npu(*v)
    block_table = torch.zeros(2, 4, dtype=torch.int32, device=NPU) if paged else None
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.fused_infer_attention_score_v2(query, value, value, block_table=block_table, **kwargs)
    assert str(err.value) == message
    assert calls.calls() == []
    assert torch.ops.qeltrix.live_bytes(0) == before


# ---------------------------------------------------------------------------
# The vendor call
# ---------------------------------------------------------------------------

def test_all_defaults_position_by_position(lib, calls):
    query, key, value = npu(2, 3, 16), npu(2, 5, 16), npu(2, 5, 16)
    out, lse = lib.fused_infer_attention_score_v2(query, key, value)
    assert out.shape == (2, 3, 16) and out.dtype == torch.float16
    assert lse.shape == (0,) and lse.dtype == torch.float32
    args = vendor_args(calls)
    assert_tensor(args[0], query)
    assert_list_of(args[1], key)
    assert_list_of(args[2], value)
    for position in range(4, 32):
        kind = "int_array" if position in (6, 7) + UNUSED_ARRAYS else "tensor"
        assert args[position - 1]["kind"] == kind and args[position - 1]["null"] is True, position
    assert [scalar(a) for a in args[31:46]] == [
        ("int64", 1), ("double", 1.0), ("int64", 2147483647), ("int64", 2147483647), ("string", "BSH"),
        ("int64", 1), ("int64", 0), ("int64", 0), ("int64", 0), ("int64", 0), ("bool", False),
        ("int64", 0), ("int64", 0), ("int64", 0), ("int64", 0)]
    assert_tensor(args[46], out)
    assert_tensor(args[47], lse)


OPTIONAL_TENSORS = {
    # name: vendor position (1-based)
    "pse_shift": 4, "atten_mask": 5, "dequant_scale1": 8, "quant_scale1": 9, "dequant_scale2": 10,
    "quant_scale_out": 11, "quant_offset_out": 12, "block_table": 15, "dequant_scale_key": 18,
    "dequant_offset_key": 19, "dequant_scale_value": 20, "dequant_offset_value": 21, "query_rope": 25,
    "key_rope": 26, "dequant_scale_key_rope": 27, "dequant_scale_query": 28, "learnable_sink": 29,
}
DTYPE_ARGUMENTS = ["query_dtype", "key_dtype", "value_dtype", "query_rope_dtype", "key_rope_dtype",
                   "key_shared_prefix_dtype", "value_shared_prefix_dtype", "dequant_scale_query_dtype",
                   "dequant_scale_key_dtype", "dequant_scale_value_dtype", "dequant_scale_key_rope_dtype"]


def test_every_optional_given(lib, calls):
    # Each optional tensor has its own length, so two swapped positions show.
    optional = {name: npu(i + 1, dtype=torch.float32) for i, name in enumerate(OPTIONAL_TENSORS)}
    query, key, value = npu(2, 3, 32), npu(3, 16, 12), npu(3, 16, 12)
    handles = support.live_handles()
    out, lse = lib.fused_infer_attention_score_v2(
        query, key, value, **optional, actual_seq_qlen=[3, 1], actual_seq_kvlen=[7, 9, 2],
        num_query_heads=4, num_key_value_heads=2, softmax_scale=0.125, pre_tokens=11, next_tokens=12,
        input_layout="BSH_NBSD", sparse_mode=3, block_size=5, query_quant_mode=6, key_quant_mode=7,
        value_quant_mode=8, inner_precise=4, return_softmax_lse=True,
        **{name: 296 for name in DTYPE_ARGUMENTS}, out_dtype=torch.bfloat16)
    # Paged: the value's hidden size 12 over 2 key/value heads.
    assert out.shape == (4, 2, 3, 6) and out.dtype == torch.bfloat16
    assert lse.shape == (2, 4, 3, 1)
    args = vendor_args(calls)
    assert support.live_handles() == handles
    # The requests act on byte tensors only: every tensor keeps its own code.
    assert_tensor(args[0], query)
    assert_list_of(args[1], key)
    assert_list_of(args[2], value)
    for name, position in OPTIONAL_TENSORS.items():
        assert_tensor(args[position - 1], optional[name])
    assert (args[5]["kind"], args[5]["values"]) == ("int_array", [3, 1])
    assert (args[6]["kind"], args[6]["values"]) == ("int_array", [7, 9, 2])
    for position in UNUSED_TENSORS + UNUSED_ARRAYS:
        assert args[position - 1]["null"] is True, position
    assert [scalar(a) for a in args[31:46]] == [
        ("int64", 4), ("double", 0.125), ("int64", 11), ("int64", 12), ("string", "BSH_NBSD"),
        ("int64", 2), ("int64", 3), ("int64", 4), ("int64", 5), ("int64", 0), ("bool", True),
        ("int64", 6), ("int64", 7), ("int64", 8), ("int64", 0)]
    assert_tensor(args[46], out)
    assert_tensor(args[47], lse)


# (tensor argument, its dtype argument, vendor position 1-based, request, vendor code)
WRAPPED = [
    ("query", "query_dtype", 1, 296, 40),
    ("key", "key_dtype", 2, 293, 37),
    ("value", "value_dtype", 3, 290, 34),
    ("dequant_scale_key", "dequant_scale_key_dtype", 18, 296, 40),
    ("dequant_scale_value", "dequant_scale_value_dtype", 20, 293, 37),
    ("query_rope", "query_rope_dtype", 25, 290, 34),
    ("key_rope", "key_rope_dtype", 26, 296, 40),
    ("dequant_scale_key_rope", "dequant_scale_key_rope_dtype", 27, 293, 37),
    ("dequant_scale_query", "dequant_scale_query_dtype", 28, 290, 34),
]


def byte_inputs():
    """The nine tensors that travel with a dtype code, all bytes."""
    def byte(*shape):
        return torch.randint(0, 255, shape, dtype=torch.uint8).to(NPU)
    tensors = dict(query=byte(1, 2, 3, 8), key=byte(1, 2, 5, 8), value=byte(1, 2, 5, 8))
    tensors.update({name: byte(4) for name, *_ in WRAPPED[3:]})
    return tensors


def element(arg):
    return arg["elements"][0] if arg["kind"] == "tensor_list" else arg


@pytest.mark.parametrize("name,dtype_arg,position,request_code,code", WRAPPED)
def test_dtype_requests_reach_their_own_tensor(lib, calls, name, dtype_arg, position, request_code, code):
    tensors = byte_inputs()
    lib.fused_infer_attention_score_v2(**tensors, input_layout="BNSD", num_query_heads=2,
                                       **{dtype_arg: request_code})
    args = vendor_args(calls)
    for other, _, other_position, _, _ in WRAPPED:
        vendor = element(args[other_position - 1])
        sizes = list(tensors[other].shape)
        if other == name:
            assert vendor["dtype"] == code
            if code == 40:  # two 4-bit values per byte
                sizes[-1] *= 2
        else:
            assert vendor["dtype"] == 4, other
        assert vendor["sizes"] == sizes, other


def test_shared_prefix_dtypes_are_ignored(lib, calls):
    tensors = byte_inputs()
    lib.fused_infer_attention_score_v2(**tensors, input_layout="BNSD", num_query_heads=2)
    plain = vendor_args(calls)
    calls.clear()
    lib.fused_infer_attention_score_v2(**tensors, input_layout="BNSD", num_query_heads=2,
                                       key_shared_prefix_dtype=296, value_shared_prefix_dtype=293)
    ignored = vendor_args(calls)
    for arg in (plain[46], plain[47], ignored[46], ignored[47]):
        del arg["data"]  # new outputs
    assert ignored == plain


# The outputs go to the current device, which the call makes the query's.
@pytest.mark.parametrize("current,query_device", [(0, 1), (1, 0)])
def test_outputs_on_the_querys_device(lib, calls, queue_mode, current, query_device):
    with support.DeviceState():
        torch.ops.qeltrix.set_device(current)
        query = npu(1, 2, 3, 4, device=f"npu:{query_device}")
        value = npu(1, 2, 5, 4, device=f"npu:{query_device}")
        out, lse = lib.fused_infer_attention_score_v2(query, value, value, input_layout="BNSD",
                                                      num_query_heads=2, return_softmax_lse=True)
        assert out.device == torch.device(NPU, query_device)
        assert lse.device == torch.device(NPU, query_device)
        # Plain BNSD attention: the stand-in computes it, on the query's device
        # (to float16's rounding: 2 ** -11 of the value).
        q, v = query.cpu().double(), value.cpu().double()
        expected = torch.nn.functional.scaled_dot_product_attention(q, v, v, scale=1.0)
        torch.testing.assert_close(out.cpu().double(), expected, rtol=2 ** -10, atol=1e-6)


@pytest.mark.parametrize("return_lse", [True, False])
def test_outputs_hold_the_vendor_results(lib, calls, queue_mode, return_lse):
    query, value = npu(5, 2, 4), npu(9, 2, 6)
    torch.ops.qeltrix.set_format(query, 29)
    out, lse = lib.fused_infer_attention_score_v2(query, value, value, input_layout="TND", num_query_heads=2,
                                                  return_softmax_lse=return_lse)
    assert torch.ops.qeltrix.get_format(out) == 29
    assert torch.ops.qeltrix.get_format(lse) == 29
    assert torch.equal(out.cpu(), 3 + torch.arange(60, dtype=torch.float16).reshape(5, 2, 6))
    if return_lse:
        assert torch.equal(lse.cpu(), 5 + torch.arange(10, dtype=torch.float32).reshape(5, 2, 1))
    else:
        assert lse.shape == (0,)


@pytest.mark.parametrize("fault,kwargs,message", [
    (None, dict(num_key_value_heads=-2), "num_key_value_heads should be greater than or equal to 0, but got -2"),
    ("rejected by the device", {},
     f"call {OP} failed, detail:rejected by the device\nstatus 102 returned by {OP}GetWorkspaceSize"),
])
def test_vendor_failure(lib, calls, queue_mode, fault, kwargs, message):
    if fault is not None:
        calls.fail(OP, "query", 102, fault)
    query, value = npu(1, 2, 3, 4), npu(1, 2, 5, 4)
    before, handles = torch.ops.qeltrix.live_bytes(0), support.live_handles()
    with pytest.raises(RuntimeError) as err:
        lib.fused_infer_attention_score_v2(query, value, value, input_layout="BNSD", num_query_heads=2,
                                           **kwargs)
    assert str(err.value) == message
    del err  # the traceback holds the outputs
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert support.live_handles() == handles


def test_head_sizes_past_int64_fail(lib, calls):
    query = npu(1, 1, 8)
    # num_query_heads x the value head size of 2**62 (BSH, 1 key/value head).
    with pytest.raises(RuntimeError) as err:
        lib.fused_infer_attention_score_v2(query, query, torch.empty(1, 0, 2 ** 62, device=NPU),
                                           num_query_heads=4, num_key_value_heads=1, input_layout="BSH")
    assert str(err.value) == "output hidden size 4 x 4611686018427387904 overflows int64."
    # A paged value of rank 5 whose sizes 2 and 4 multiply past int64.
    value = torch.empty(0, device=NPU, dtype=torch.float16).as_strided([0, 1, 2 ** 62, 1, 4], [1] * 5)
    block_table = torch.zeros(1, 1, dtype=torch.int32, device=NPU)
    with pytest.raises(RuntimeError) as err:
        lib.fused_infer_attention_score_v2(query, query, value, block_table=block_table, input_layout="BSH")
    assert str(err.value) == "value head size 4611686018427387904 x 4 overflows int64."
    assert calls.calls(kind="query") == []
