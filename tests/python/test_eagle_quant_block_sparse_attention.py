"""eagle_quant_block_sparse_attention: layout and declared-type checks in
order, the output types and shapes, the LSE handling and the 24 arguments
the vendor receives."""
import gc

import pytest
import torch

import support
from codes import INT32_MAX
from records import NPU, assert_args, described, f64, i64, ints, null, null_ints, text

OP = "krinnEagleQuantBlockSparseAttention"
PREFIX = "eagle_quant_block_sparse_attention: "

BNSD = (1, 2, 16, 8)
TND = (32, 2, 8)


def qkv(shape=BNSD, dtypes=(torch.float16,) * 3):
    return [torch.randn(shape).to(d).to(NPU) if d != torch.int8 else
            torch.randint(-100, 100, shape, dtype=torch.int8).to(NPU) for d in dtypes]


@pytest.mark.parametrize("q_layout,kv_layout,options,message", [
    ("BSND", "TND", {}, "q_input_layout only supports 'TND' and 'BNSD', got BSND"),
    ("bnsd", "BNSD", {}, "q_input_layout only supports 'TND' and 'BNSD', got bnsd"),
    ("BNSD", "BSND", {}, "kv_input_layout only supports 'TND' and 'BNSD', got BSND"),
    ("TND", "BNSD", {}, "q_input_layout and kv_input_layout must be consistent."),
    ("BNSD", "TND", {"actual_seq_lengths": [32], "actual_seq_lengths_kv": [32]},
     "q_input_layout and kv_input_layout must be consistent."),
    ("TND", "TND", {}, "actual_seq_lengths and actual_seq_lengths_kv are required for TND layout."),
    ("TND", "TND", {"actual_seq_lengths": [32]},
     "actual_seq_lengths and actual_seq_lengths_kv are required for TND layout."),
    ("TND", "TND", {"actual_seq_lengths_kv": [32]},
     "actual_seq_lengths and actual_seq_lengths_kv are required for TND layout."),
])
def test_layout_checks(lib, calls, q_layout, kv_layout, options, message):
    # declared types that would fail too: the layout is checked first
    tensors = qkv(TND)
    gc.collect()  # earlier tests' garbage must not be freed during the call
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.eagle_quant_block_sparse_attention(*tensors, q_input_layout=q_layout, kv_input_layout=kv_layout,
                                               query_dtype=torch.float32, **options)
    assert str(err.value) == PREFIX + message
    del err
    assert calls.calls() == []
    assert torch.ops.qeltrix.live_bytes(0) == before


@pytest.mark.parametrize("dtypes,declared,message", [
    ((torch.float16,) * 3, {"query_dtype": torch.bfloat16},
     "query_dtype (BFloat16) is incompatible with tensor dtype (Half)"),
    ((torch.float16,) * 3, {"query_dtype": torch.float16, "key_dtype": torch.float32},
     "key_dtype (Float) is incompatible with tensor dtype (Half)"),
    ((torch.bfloat16,) * 3, {"value_dtype": torch.float16},
     "value_dtype (Half) is incompatible with tensor dtype (BFloat16)"),
    ((torch.float16,) * 3, {"query_dtype": torch.float32, "key_dtype": torch.float32},
     "query_dtype (Float) is incompatible with tensor dtype (Half)"),
    # an int8 query takes any declaration; the key is then checked
    ((torch.int8, torch.float16, torch.float16), {"query_dtype": torch.bfloat16, "key_dtype": torch.int8},
     "key_dtype (Char) is incompatible with tensor dtype (Half)"),
])
def test_declared_type_checks(lib, calls, dtypes, declared, message):
    tensors = qkv(BNSD, dtypes)
    gc.collect()  # earlier tests' garbage must not be freed during the call
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.eagle_quant_block_sparse_attention(*tensors, softmax_lse_flag=1, query_scale=torch.ones(1, device=NPU),
                                               **declared)
    assert str(err.value) == PREFIX + message
    del err
    assert calls.calls() == []
    # both outputs were allocated before the check, and are released
    assert torch.ops.qeltrix.live_bytes(0) == before


@pytest.mark.parametrize("dtypes,declared", [
    ((torch.float16,) * 3, {"query_dtype": torch.float16, "key_dtype": torch.float16, "value_dtype": torch.float16}),
    ((torch.int8,) * 3, {"query_dtype": torch.bfloat16, "key_dtype": torch.float8_e4m3fn,
                         "value_dtype": torch.float16}),
])
def test_declared_types_never_reach_the_vendor(lib, calls, dtypes, declared):
    tensors = qkv(BNSD, dtypes)
    lib.eagle_quant_block_sparse_attention(*tensors, output_dtype=torch.float16, **declared)
    (query,) = calls.calls(kind="query", op=OP)
    code = {torch.float16: 1, torch.int8: 2}[dtypes[0]]
    assert [a["dtype"] for a in query["args"][:3]] == [code] * 3


@pytest.mark.parametrize("dtype,scale,output_dtype,expected", [
    (torch.float16, False, None, torch.float16),
    (torch.bfloat16, False, None, torch.bfloat16),
    (torch.int8, True, None, torch.bfloat16),
    (torch.float16, True, None, torch.bfloat16),
    (torch.int8, True, torch.float16, torch.float16),
    (torch.float16, False, torch.float32, torch.float32),
    (torch.bfloat16, True, torch.float16, torch.float16),
])
def test_output_dtype(lib, calls, dtype, scale, output_dtype, expected):
    tensors = qkv(BNSD, (dtype,) * 3)
    scales = {"query_scale": torch.ones(1, device=NPU)} if scale else {}
    out, lse = lib.eagle_quant_block_sparse_attention(*tensors, output_dtype=output_dtype, **scales)
    assert out.dtype == expected and lse.dtype == torch.float32
    (query,) = calls.calls(kind="query", op=OP)
    assert query["status"] == 0
    assert query["args"][22]["dtype"] == {torch.float16: 1, torch.bfloat16: 27, torch.float32: 0}[expected]


@pytest.mark.parametrize("layout,shape,lse_shape,lengths", [
    ("BNSD", (1, 2, 16, 8), [1, 2, 16, 1], {}),
    ("BNSD", (2, 4, 32, 16), [2, 4, 32, 1], {}),
    ("TND", (32, 2, 8), [32, 2, 1], {"actual_seq_lengths": [12, 20], "actual_seq_lengths_kv": [12, 20]}),
])
def test_outputs(lib, calls, queue_mode, layout, shape, lse_shape, lengths):
    tensors = qkv(shape)
    torch.ops.qeltrix.set_format(tensors[0], 29)
    out, lse = lib.eagle_quant_block_sparse_attention(*tensors, q_input_layout=layout, kv_input_layout=layout,
                                                      softmax_lse_flag=1, **lengths)
    assert list(out.shape) == list(shape) and list(lse.shape) == lse_shape
    assert torch.ops.qeltrix.get_format(out) == torch.ops.qeltrix.get_format(lse) == 29
    # the vendor wrote both
    expected = (3.0 + torch.arange(out.numel(), dtype=torch.float64)).to(torch.float16).reshape(out.shape)
    assert torch.equal(out.cpu(), expected)
    assert torch.equal(lse.cpu(), (2000.0 + torch.arange(lse.numel(), dtype=torch.float32)).reshape(lse.shape))


def test_outputs_follow_the_query_device(lib, calls, queue_mode):
    with support.DeviceState():
        torch.ops.qeltrix.set_device(0)
        tensors = [t.to("npu:1") for t in qkv()]
        out, lse = lib.eagle_quant_block_sparse_attention(*tensors, softmax_lse_flag=1)
        assert out.device == lse.device == torch.device("npu:1")


def test_lse_flag_zero_sends_null(lib, calls, queue_mode):
    tensors = qkv()
    out, lse = lib.eagle_quant_block_sparse_attention(*tensors)
    assert list(lse.shape) == [1, 2, 16, 1] and lse.dtype == torch.float32
    torch.ops.qeltrix.synchronize()
    (query,) = calls.calls(kind="query", op=OP)
    assert query["args"][23] == null("softmax_lse")
    assert query["args"][21]["value"] == 0
    assert calls.calls(kind="launch", op=OP)[0]["status"] == 0


@pytest.mark.parametrize("shape,layout,message", [
    ((1, 2), "BNSD", "Dimension out of range (expected to be in range of [-2, 1], but got 2)"),
    ((32,), "TND", "Dimension out of range (expected to be in range of [-1, 0], but got 1)"),
])
def test_query_too_small_for_the_lse(lib, calls, shape, layout, message):
    tensors = qkv(shape)
    gc.collect()  # earlier tests' garbage must not be freed during the call
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(IndexError) as err:
        # the declared type would fail too, but only once both outputs exist
        lib.eagle_quant_block_sparse_attention(*tensors, q_input_layout=layout, kv_input_layout=layout,
                                               actual_seq_lengths=[1], actual_seq_lengths_kv=[1],
                                               query_dtype=torch.float32)
    assert str(err.value) == message
    del err
    assert calls.calls() == []
    assert torch.ops.qeltrix.live_bytes(0) == before


def test_vendor_arguments(lib, calls):
    tensors = qkv(TND, (torch.int8,) * 3)
    optional = {"block_sparse_mask": torch.ones(2, 1, 1, dtype=torch.int8, device=NPU),
                "query_scale": torch.ones(1, device=NPU), "key_scale": torch.ones(2, device=NPU),
                "value_scale": torch.ones(3, device=NPU)}
    out, lse = lib.eagle_quant_block_sparse_attention(
        *tensors, block_shape=[64, 32], q_input_layout="TND", kv_input_layout="TND", num_key_value_heads=2,
        scale_value=0.25, inner_precise=1, actual_seq_lengths=[12, 20], actual_seq_lengths_kv=[10, 22],
        softmax_lse_flag=5, **optional)
    (query,) = calls.calls(kind="query", op=OP)
    assert_args(query, [
        described("query", tensors[0]), described("key", tensors[1]), described("value", tensors[2]),
        described("block_sparse_mask", optional["block_sparse_mask"]), null("reserved_tensor_5"),
        ints("block_shape", [64, 32]), ints("actual_seq_lengths", [12, 20]), ints("actual_seq_lengths_kv", [10, 22]),
        null("reserved_tensor_9"), described("query_scale", optional["query_scale"]),
        described("key_scale", optional["key_scale"]), described("value_scale", optional["value_scale"]),
        text("q_input_layout", "TND"), text("kv_input_layout", "TND"), i64("num_key_value_heads", 2),
        i64("reserved_int_16", 0), f64("scale_value", 0.25), i64("inner_precise", 1), i64("reserved_int_19", 0),
        i64("reserved_int_20", INT32_MAX), i64("reserved_int_21", INT32_MAX), i64("softmax_lse_flag", 5),
        described("attention_out", out), described("softmax_lse", lse)])
    # int8 inputs, float32 scales and LSE, a brain float output
    assert [query["args"][p - 1]["dtype"] for p in (1, 2, 3, 4, 10, 11, 12, 23, 24)] == [2, 2, 2, 2, 0, 0, 0, 27, 0]


def test_vendor_arguments_with_defaults(lib, calls):
    tensors = qkv()
    out, _ = lib.eagle_quant_block_sparse_attention(*tensors)
    (query,) = calls.calls(kind="query", op=OP)
    assert_args(query, [
        described("query", tensors[0]), described("key", tensors[1]), described("value", tensors[2]),
        null("block_sparse_mask"), null("reserved_tensor_5"), ints("block_shape", [128, 128]),
        null_ints("actual_seq_lengths"), null_ints("actual_seq_lengths_kv"), null("reserved_tensor_9"),
        null("query_scale"), null("key_scale"), null("value_scale"), text("q_input_layout", "BNSD"),
        text("kv_input_layout", "BNSD"), i64("num_key_value_heads", 1), i64("reserved_int_16", 0),
        f64("scale_value", 1.0), i64("inner_precise", 0), i64("reserved_int_19", 0),
        i64("reserved_int_20", INT32_MAX), i64("reserved_int_21", INT32_MAX), i64("softmax_lse_flag", 0),
        described("attention_out", out), null("softmax_lse")])


def test_vendor_failure_releases_everything(lib, calls):
    tensors = qkv()
    gc.collect()  # earlier tests' garbage must not be freed during the call
    before = torch.ops.qeltrix.live_bytes(0)
    handles = support.live_handles()
    calls.fail(OP, "query", 9, "mask does not fit")
    with pytest.raises(RuntimeError) as err:
        lib.eagle_quant_block_sparse_attention(*tensors, softmax_lse_flag=1, query_scale=torch.ones(1, device=NPU))
    assert str(err.value) == f"call {OP} failed, detail:mask does not fit\nstatus 9 returned by {OP}GetWorkspaceSize"
    del err
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert support.live_handles() == handles
