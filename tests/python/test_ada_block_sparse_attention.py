"""ada_block_sparse_attention: its one layout check, the output mirroring the
query, and the vendor argument list, whose order is not the schema's."""
import gc

import pytest
import torch

from records import NPU, described, f64, flag, i64, ints, null, text

OP = "krinnAdaBlockSparseAttention"


def received(calls):
    torch.ops.qeltrix.synchronize()
    (entry,) = calls.calls(kind="query", op=OP)
    return entry["args"]


def reserved(*numbers):
    """The null handles in the vendor's reserved tensor slots."""
    return [null(f"reserved_tensor_{n}") for n in numbers]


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
        described("query", query), described("key", key), described("value", value), *reserved(1, 2),
        ints("actual_seq_lengths", []), ints("actual_seq_lengths_kv", []), *reserved(3, 4, 5, 6, 7),
        described("sparse_mask", mask), described("sparse_count_table", count), i64("num_heads", 1),
        f64("scale_value", 1.0), i64("pre_tokens", 214748647), i64("next_tokens", 0), text("input_layout", "BNSD"),
        i64("num_key_value_heads", 1), i64("fixed_zero", 0), i64("inner_precise", 1), i64("sparse_size", 128),
        flag("causal", True), described("attention_out", out)]


def test_vendor_arguments(lib, calls):
    query, key, value = empty(1, 128, 32), empty(1, 256, 16), empty(1, 256, 16)
    mask, count = block_tables(query)
    out = lib.ada_block_sparse_attention(
        query, key, value, mask, count, input_layout="BSH", sparse_size=64, num_heads=4, num_key_value_heads=2,
        scale_value=0.125, causal=False, inner_precise=0, pre_tokens=1000, next_tokens=-3,
        actual_seq_lengths=[100], actual_seq_lengths_kv=[200, 256])
    assert received(calls) == [
        described("query", query), described("key", key), described("value", value), *reserved(1, 2),
        ints("actual_seq_lengths", [100]), ints("actual_seq_lengths_kv", [200, 256]), *reserved(3, 4, 5, 6, 7),
        described("sparse_mask", mask), described("sparse_count_table", count), i64("num_heads", 4),
        f64("scale_value", 0.125), i64("pre_tokens", 1000), i64("next_tokens", -3), text("input_layout", "BSH"),
        i64("num_key_value_heads", 2), i64("fixed_zero", 0), i64("inner_precise", 0), i64("sparse_size", 64),
        flag("causal", False), described("attention_out", out)]


def test_vendor_rejection_reaches_the_caller(lib, calls):
    query = empty(1, 2, 128, 8)
    mask, count = block_tables(query)
    before = live_bytes()
    with pytest.raises(RuntimeError) as err:
        lib.ada_block_sparse_attention(query, query, query, mask, count, sparse_size=0)
    assert str(err.value) == ("call krinnAdaBlockSparseAttention failed, detail:"
                              "krinnAdaBlockSparseAttention: sparse_size must be positive, got 0\n"
                              "status 102 returned by krinnAdaBlockSparseAttentionGetWorkspaceSize")
    assert live_bytes() == before  # the output went with the error
