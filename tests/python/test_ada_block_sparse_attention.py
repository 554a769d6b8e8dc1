"""ada_block_sparse_attention: its one layout check, the output mirroring the
query, and the vendor argument list, whose order is not the schema's."""
import gc

import pytest
import torch

NPU = "npu"
OP = "krinnAdaBlockSparseAttention"

# How the vendor call record describes each argument kind.
DTYPE_CODES = {torch.float32: 0, torch.float16: 1, torch.int8: 2, torch.int32: 3, torch.uint8: 4,
               torch.int64: 9, torch.float64: 11, torch.bool: 12, torch.bfloat16: 27}
ABSENT = {"kind": "tensor", "null": True}


def tensor(t):
    return {"kind": "tensor", "null": False, "dtype": DTYPE_CODES[t.dtype], "sizes": list(t.shape),
            "strides": list(t.stride()), "offset": t.storage_offset(), "format": {3: 47, 4: 0, 5: 30}.get(t.dim(), 2),
            "storage_dims": [t.untyped_storage().nbytes() // t.element_size()],
            "data": t.untyped_storage().data_ptr()}


def ints(values):
    return {"kind": "int_array", "null": False, "values": list(values)}


def f64(v):
    return {"kind": "double", "value": v}


def i64(v):
    return {"kind": "int64", "value": v}


def flag(v):
    return {"kind": "bool", "value": v}


def text(v):
    return {"kind": "string", "null": False, "value": v}


def received(calls):
    torch.ops.qeltrix.synchronize()
    (entry,) = calls.calls(kind="query", op=OP)
    return [{k: v for k, v in arg.items() if k != "name"} for arg in entry["args"]]


def empty(*shape, dtype=torch.float16):
    return torch.empty(shape, dtype=dtype, device=NPU)


def live_bytes():
    """Device bytes held by storages, once earlier tests' garbage is gone."""
    gc.collect()
    return torch.ops.qeltrix.live_bytes(0)


def block_tables(query):
    return empty(1, 2, 1, 32, dtype=torch.int8), empty(1, 2, 1, dtype=torch.int32)


def test_tnd_is_rejected(lib, calls):
    query = empty(128, 2, 8)
    mask, count = block_tables(query)
    before = live_bytes()
    with pytest.raises(RuntimeError) as err:
        lib.ada_block_sparse_attention(query, query, query, mask, count, input_layout="TND")
    assert str(err.value) == "input_layout currently does not support 'TND'."
    assert live_bytes() == before
    assert calls.calls() == []


@pytest.mark.parametrize("layout,shape,dtype", [
    ("BNSD", (1, 24, 4096, 64), torch.bfloat16),
    ("BSND", (1, 128, 2, 8), torch.float16),
    ("BSH", (1, 128, 16), torch.float32),
    ("tnd", (128, 2, 8), torch.float16),  # only the exact "TND" is refused
    ("", (1, 2, 128, 8), torch.float16),
])
def test_output_mirrors_the_query(lib, calls, queue_mode, layout, shape, dtype):
    query = empty(*shape, dtype=dtype)
    torch.ops.qeltrix.set_format(query, 29)
    mask, count = block_tables(query)
    out = lib.ada_block_sparse_attention(query, query, query, mask, count, input_layout=layout)
    assert (out.shape, out.dtype, out.device.type) == (shape, dtype, NPU)
    assert torch.ops.qeltrix.get_format(out) == 29
    torch.ops.qeltrix.synchronize()  # the launch succeeded
    (entry,) = calls.calls(kind="query", op=OP)
    assert entry["args"][18]["value"] == layout


def test_output_holds_the_vendor_pattern(lib, calls, queue_mode):
    query = empty(1, 2, 3, 4, dtype=torch.float32)
    mask, count = block_tables(query)
    out = lib.ada_block_sparse_attention(query, query, query, mask, count)
    assert torch.equal(out.cpu(), 600 + torch.arange(24.0).reshape(1, 2, 3, 4))


def test_vendor_arguments_with_defaults(lib, calls):
    query, key, value = empty(1, 2, 128, 8), empty(1, 2, 256, 8), empty(1, 2, 256, 8)
    mask, count = block_tables(query)
    out = lib.ada_block_sparse_attention(query, key, value, mask, count)
    assert received(calls) == [
        tensor(query), tensor(key), tensor(value), ABSENT, ABSENT, ints([]), ints([]), ABSENT, ABSENT, ABSENT,
        ABSENT, ABSENT, tensor(mask), tensor(count), i64(1), f64(1.0), i64(214748647), i64(0), text("BNSD"),
        i64(1), i64(0), i64(1), i64(128), flag(True), tensor(out)]


def test_vendor_arguments(lib, calls):
    query, key, value = empty(1, 128, 32), empty(1, 256, 16), empty(1, 256, 16)
    mask, count = block_tables(query)
    out = lib.ada_block_sparse_attention(
        query, key, value, mask, count, input_layout="BSH", sparse_size=64, num_heads=4, num_key_value_heads=2,
        scale_value=0.125, causal=False, inner_precise=0, pre_tokens=1000, next_tokens=-3,
        actual_seq_lengths=[100], actual_seq_lengths_kv=[200, 256])
    assert received(calls) == [
        tensor(query), tensor(key), tensor(value), ABSENT, ABSENT, ints([100]), ints([200, 256]), ABSENT, ABSENT,
        ABSENT, ABSENT, ABSENT, tensor(mask), tensor(count), i64(4), f64(0.125), i64(1000), i64(-3), text("BSH"),
        i64(2), i64(0), i64(0), i64(64), flag(False), tensor(out)]


def test_vendor_rejection_reaches_the_caller(lib, calls):
    query = empty(1, 2, 128, 8)
    mask, count = block_tables(query)
    before = live_bytes()
    with pytest.raises(RuntimeError) as err:
        lib.ada_block_sparse_attention(query, query, query, mask, count, sparse_size=0)
    assert str(err.value) == ("call krinnAdaBlockSparseAttention failed, detail:"
                              "krinnAdaBlockSparseAttention: sparse_size must be positive, got 0")
    assert live_bytes() == before  # the output went with the error
