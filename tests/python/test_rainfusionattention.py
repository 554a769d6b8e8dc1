"""rainfusionattention: its layout and rank checks in order, the two outputs
in the query's dtype, and what the vendor operator receives."""
import gc

import pytest
import torch

from records import NPU, described, f64, i64, ints, null, text

OP = "krinnRainFusionAttention"


def received(calls):
    torch.ops.qeltrix.synchronize()
    (entry,) = calls.calls(kind="query", op=OP)
    return entry["args"]


def inputs(query, key, value, select_idx, select_num_idx):
    return [described("query", query), described("key", key), described("value", value),
            described("select_idx", select_idx), described("select_num_idx", select_num_idx)]


def empty(*shape, dtype=torch.float16):
    return torch.empty(shape, dtype=dtype, device=NPU)


def live_bytes():
    """Device bytes held by storages, once earlier tests' garbage is gone."""
    gc.collect()
    return torch.ops.qeltrix.live_bytes(0)


def indices():
    return empty(2, 4, dtype=torch.int64), empty(2, dtype=torch.int64)


Q_LAYOUT = "q_input_layout only supports 'TND' and 'BNSD' now."
KV_LAYOUT = "kv_input_layout only supports 'TND' and 'BNSD' now."


@pytest.mark.parametrize("q_layout,kv_layout,shape,message", [
    ("BSND", "TND", (16, 2, 8), Q_LAYOUT),
    ("bnsd", "TND", (16, 2, 8), Q_LAYOUT),
    ("", "TND", (16, 2, 8), Q_LAYOUT),
    ("BSND", "BSH", (16, 2, 8), Q_LAYOUT),
    ("BSND", "TND", (16, 8), Q_LAYOUT),
    ("TND", "BSH", (16, 2, 8), KV_LAYOUT),
    ("BNSD", "tnd", (1, 2, 16, 8), KV_LAYOUT),
    ("TND", "", (16, 8), KV_LAYOUT),
    ("TND", "TND", (16, 8), "query must have at least 3 dimensions, but got 2."),
    ("BNSD", "BNSD", (16,), "query must have at least 3 dimensions, but got 1."),
])
def test_check_failures(lib, calls, q_layout, kv_layout, shape, message):
    query, kv = empty(*shape), empty(16, 2, 8)
    select_idx, select_num_idx = indices()
    before = live_bytes()
    with pytest.raises(RuntimeError) as err:
        lib.rainfusionattention(query, kv, kv, select_idx, select_num_idx, [64, 64], q_input_layout=q_layout,
                                kv_input_layout=kv_layout)
    assert str(err.value) == message
    assert live_bytes() == before
    assert calls.calls() == []


@pytest.mark.parametrize("q_layout,kv_layout,shape,dtype,second_shape", [
    ("TND", "TND", (4096, 8, 128), torch.bfloat16, (4096, 8, 128)),
    ("BNSD", "BNSD", (1, 8, 4096, 128), torch.float16, (1, 8, 4096)),
    ("TND", "BNSD", (16, 2, 8), torch.float32, (16, 2, 8)),
    ("BNSD", "TND", (2, 3, 4, 5, 6), torch.float16, (2, 3, 4)),
])
def test_outputs_take_the_query_options(lib, calls, queue_mode, q_layout, kv_layout, shape, dtype, second_shape):
    query = empty(*shape, dtype=dtype)
    torch.ops.qeltrix.set_format(query, 29)
    select_idx, select_num_idx = indices()
    out, second = lib.rainfusionattention(query, query, query, select_idx, select_num_idx, [128, 128],
                                          q_input_layout=q_layout, kv_input_layout=kv_layout)
    assert (out.shape, out.dtype) == (shape, dtype)
    assert (second.shape, second.dtype) == (second_shape, dtype)
    assert torch.ops.qeltrix.get_format(out) == torch.ops.qeltrix.get_format(second) == 29
    torch.ops.qeltrix.synchronize()  # the launch succeeded


def test_outputs_hold_the_vendor_pattern(lib, calls, queue_mode):
    query = empty(2, 3, 4, dtype=torch.float32)
    select_idx, select_num_idx = indices()
    out, second = lib.rainfusionattention(query, query, query, select_idx, select_num_idx, [64, 64])
    assert torch.equal(out.cpu(), 200 + torch.arange(24.0).reshape(2, 3, 4))
    assert torch.equal(second.cpu(), -200 + torch.arange(24.0).reshape(2, 3, 4))


def test_vendor_arguments_with_defaults(lib, calls):
    query, key, value = empty(16, 2, 8), empty(32, 2, 8), empty(32, 2, 8)
    select_idx, select_num_idx = indices()
    out, second = lib.rainfusionattention(query, key, value, select_idx, select_num_idx, [64, 128])
    assert received(calls) == inputs(query, key, value, select_idx, select_num_idx) + [
        ints("blockshape", [64, 128]), null("attn_mask"), ints("actual_seq_qlen", []),
        ints("actual_seq_kvlen", []), null("block_table"), text("q_input_layout", "TND"),
        text("kv_input_layout", "TND"), i64("head_num", 1), i64("mask_type", 0), f64("scale", 1.0),
        i64("inner_precise", 1), i64("block_size", 0), described("attention_out", out),
        described("second_out", second)]


def test_vendor_arguments(lib, calls):
    query, key, value = empty(1, 2, 16, 8), empty(32, 2, 8), empty(32, 2, 8)
    select_idx, select_num_idx = indices()
    attn_mask, block_table = empty(16, 32, dtype=torch.bool), empty(1, 4, dtype=torch.int32)
    out, second = lib.rainfusionattention(
        query, key, value, select_idx, select_num_idx, [64, 128], attn_mask=attn_mask, actual_seq_qlen=[16],
        actual_seq_kvlen=[20, 32], block_table=block_table, q_input_layout="BNSD", kv_input_layout="TND",
        head_num=2, mask_type=3, scale=0.25, inner_precise=0, block_size=128)
    assert received(calls) == inputs(query, key, value, select_idx, select_num_idx) + [
        ints("blockshape", [64, 128]), described("attn_mask", attn_mask), ints("actual_seq_qlen", [16]),
        ints("actual_seq_kvlen", [20, 32]), described("block_table", block_table), text("q_input_layout", "BNSD"),
        text("kv_input_layout", "TND"), i64("head_num", 2), i64("mask_type", 3), f64("scale", 0.25),
        i64("inner_precise", 0), i64("block_size", 128), described("attention_out", out),
        described("second_out", second)]


def test_vendor_failure_names_the_vendor_operator(lib, calls):
    calls.fail(OP, "query", 102, "krinnRainFusionAttention: select_idx out of range")
    query = empty(16, 2, 8)
    select_idx, select_num_idx = indices()
    with pytest.raises(RuntimeError) as err:
        lib.rainfusionattention(query, query, query, select_idx, select_num_idx, [64, 64])
    assert str(err.value) == ("call krinnRainFusionAttention failed, detail:"
                              "krinnRainFusionAttention: select_idx out of range\n"
                              "status 102 returned by krinnRainFusionAttentionGetWorkspaceSize")
