"""sparse_block_estimate: its checks in order, the sizes it reads per layout,
the block arithmetic of its two outputs, and what the vendor operator
receives."""
import gc

import pytest
import torch

from records import NPU, described, f64, flag, i64, ints, text
from support import dimension_error

OP = "krinnSparseBlockEstimate"
INT64_MAX = 2**63 - 1


def received(calls):
    torch.ops.qeltrix.synchronize()
    (entry,) = calls.calls(kind="query", op=OP)
    return entry["args"]


def empty(*shape, dtype=torch.float16):
    return torch.empty(shape, dtype=dtype, device=NPU)


def live_bytes():
    """Device bytes held by storages, once earlier tests' garbage is gone."""
    gc.collect()
    return torch.ops.qeltrix.live_bytes(0)


@pytest.mark.parametrize("shape,kwargs,error,message", [
    ((1, 2, 128, 8), {"num_heads": 0}, RuntimeError, "num_heads must be nonzero."),
    ((1, 2, 128, 8), {"num_heads": 0, "sparse_size": 0, "input_layout": "TND"}, RuntimeError,
     "num_heads must be nonzero."),
    ((1, 2, 128, 8), {"sparse_size": 0, "input_layout": "TND"}, RuntimeError, "sparse_size must be nonzero."),
    ((1, 2, 128, 8), {"sparse_size": -128}, RuntimeError, "sparse_size must be positive, but got -128."),
    ((1, 2, 128, 8), {"sparse_size": -1, "input_layout": "TND"}, RuntimeError,
     "sparse_size must be positive, but got -1."),
    ((1, 2, 128, 8), {"input_layout": "TND"}, RuntimeError, "input_layout only supports BNSD, BSND, BSH, but got: TND"),
    ((1, 2, 128, 8), {"input_layout": "bnsd"}, RuntimeError,
     "input_layout only supports BNSD, BSND, BSH, but got: bnsd"),
    ((1, 2, 128, 8), {"input_layout": ""}, RuntimeError, "input_layout only supports BNSD, BSND, BSH, but got: "),
    ((1, 2, 128), {"input_layout": "BNSD"}, IndexError, dimension_error(3, 3)),
    ((1, 128, 2), {"input_layout": "BSND"}, IndexError, dimension_error(3, 3)),
    ((1, 128), {"input_layout": "BSND"}, IndexError, dimension_error(2, 2)),
    ((1, 128), {"input_layout": "BSH", "num_heads": 2}, IndexError, dimension_error(2, 2)),
    ((4,), {"input_layout": "BSH"}, IndexError, dimension_error(1, 1)),
    # Block arithmetic that would leave int64.
    ((1, 2, 128, 8), {"sparse_size": INT64_MAX}, RuntimeError,
     f"block count of sequence length 128 with sparse_size {INT64_MAX} overflows int64."),
    ((1, 1, INT64_MAX, 0), {}, RuntimeError,
     f"block count of sequence length {INT64_MAX} with sparse_size 128 overflows int64."),
    ((1, INT64_MAX - 16, 0), {"input_layout": "BSH", "sparse_size": 1}, RuntimeError,
     f"block count of sequence length {INT64_MAX - 16} with sparse_size 1 overflows int64."),
])
def test_check_failures(lib, calls, shape, kwargs, error, message):
    query, key = empty(*shape), empty(1, 2, 128, 8)
    before = live_bytes()
    with pytest.raises(error) as err:
        lib.sparse_block_estimate(query, key, **kwargs)
    assert str(err.value) == message
    assert live_bytes() == before
    assert calls.calls() == []


@pytest.mark.parametrize("layout,shape,kwargs,mask_shape", [
    ("BNSD", (2, 24, 4096, 64), {}, (2, 24, 32, 32)),
    ("BNSD", (1, 8, 1000, 64), {}, (1, 8, 8, 32)),
    ("BSND", (1, 4096, 24, 64), {}, (1, 24, 32, 32)),
    ("BSH", (2, 4096, 3072), {"num_heads": 24}, (2, 24, 32, 32)),
    ("BNSD", (1, 2, 0, 64), {}, (1, 2, 0, 0)),  # no blocks
    ("BNSD", (1, 2, 33 * 128, 16), {}, (1, 2, 33, 64)),
    ("BNSD", (1, 2, 64 * 128, 16), {}, (1, 2, 64, 64)),
    ("BSND", (1, 129, 2, 16), {"sparse_size": 64}, (1, 2, 3, 32)),
    ("BNSD", (1, 2, 4096, 16), {"sparse_size": 2**62}, (1, 2, 1, 32)),  # large, but nothing overflows
])
def test_block_shapes(lib, calls, queue_mode, layout, shape, kwargs, mask_shape):
    query = empty(*shape)
    key = empty(1, 1, 77, 64)  # the key's sizes play no part
    torch.ops.qeltrix.set_format(query, 29)
    mask, count = lib.sparse_block_estimate(query, key, input_layout=layout, **kwargs)
    assert (mask.shape, mask.dtype) == (mask_shape, torch.int8)
    assert (count.shape, count.dtype) == (mask_shape[:3], torch.int32)
    assert torch.ops.qeltrix.get_format(mask) == torch.ops.qeltrix.get_format(count) == 29
    torch.ops.qeltrix.synchronize()  # the vendor stand-in agreed on the shapes


def test_outputs_hold_the_vendor_pattern(lib, calls, queue_mode):
    query = empty(1, 2, 100, 8)
    mask, count = lib.sparse_block_estimate(query, query, sparse_size=64)
    assert torch.equal(mask.cpu(), (1 + torch.arange(128)).clamp(max=127).to(torch.int8).reshape(1, 2, 2, 32))
    assert torch.equal(count.cpu(), (500 + torch.arange(4, dtype=torch.int32)).reshape(1, 2, 2))


def test_vendor_arguments_with_defaults(lib, calls):
    query, key = empty(1, 2, 256, 8), empty(1, 2, 512, 8)
    mask, count = lib.sparse_block_estimate(query, key)
    assert received(calls) == [
        described("query", query), described("key", key), ints("actual_seq_lengths", []),
        ints("actual_seq_lengths_kv", []), text("input_layout", "BNSD"), i64("stride", 8), i64("sparse_size", 128),
        i64("num_heads", 1), i64("num_key_value_heads", 1), f64("scale_value", 1.0), f64("threshold", 1.0),
        flag("causal", True), flag("keep_sink", True), flag("keep_recent", True), f64("row_sparse", 1.0),
        described("block_mask", mask), described("count_table", count)]


def test_vendor_arguments(lib, calls):
    query, key = empty(2, 256, 64), empty(2, 512, 32)
    mask, count = lib.sparse_block_estimate(
        query, key, actual_seq_lengths=[200, 256], actual_seq_lengths_kv=[512], input_layout="BSH", stride=4,
        sparse_size=64, num_heads=4, num_key_value_heads=2, scale_value=0.125, threshold=0.9, causal=False,
        keep_sink=False, keep_recent=True, row_sparse=0.5)
    assert received(calls) == [
        described("query", query), described("key", key), ints("actual_seq_lengths", [200, 256]),
        ints("actual_seq_lengths_kv", [512]), text("input_layout", "BSH"), i64("stride", 4), i64("sparse_size", 64),
        i64("num_heads", 4), i64("num_key_value_heads", 2), f64("scale_value", 0.125), f64("threshold", 0.9),
        flag("causal", False), flag("keep_sink", False), flag("keep_recent", True), f64("row_sparse", 0.5),
        described("block_mask", mask), described("count_table", count)]
    assert mask.shape == (2, 4, 4, 32)


def test_vendor_failure_names_the_vendor_operator(lib, calls):
    calls.fail(OP, "query", 102, "krinnSparseBlockEstimate: stride must be positive")
    query = empty(1, 2, 128, 8)
    with pytest.raises(RuntimeError) as err:
        lib.sparse_block_estimate(query, query, stride=0)
    assert str(err.value) == ("call krinnSparseBlockEstimate failed, detail:"
                              "krinnSparseBlockEstimate: stride must be positive\n"
                              "status 102 returned by krinnSparseBlockEstimateGetWorkspaceSize")
