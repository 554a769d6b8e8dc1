"""la: the rank check of the query, the two float32 outputs, what the vendor
operator receives, and dense attention where the vendor stand-in computes it."""
import gc

import pytest
import torch

from records import NPU, described, f64, flag, i64, null, text

OP = "krinnLaserAttention"
MASKS = ("atten_mask", "alibi_mask", "drop_mask")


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


@pytest.mark.parametrize("shape", [(2, 8, 64), (1, 2, 8, 16, 4), (), (16,)])
def test_query_must_have_four_dimensions(lib, calls, shape):
    query, kv = empty(*shape), empty(1, 2, 8, 16)
    before = live_bytes()
    with pytest.raises(ValueError) as err:
        lib.la(query, kv, kv)
    assert type(err.value) is ValueError
    assert str(err.value) == f"The first input dimension of la must be 4 but got {len(shape)}"
    assert live_bytes() == before
    assert calls.calls() == []


@pytest.mark.parametrize("shape,dtype,layout", [
    ((2, 8, 1024, 64), torch.float16, "BNSD"),
    ((1, 3, 5, 8), torch.bfloat16, "BNSD"),
    ((2, 16, 4, 8), torch.float32, "BSND"),  # shapes still come from the query's first three sizes
    ((1, 2, 3, 4), torch.float64, "any text"),
])
def test_outputs_are_float32_with_the_query_format(lib, calls, queue_mode, shape, dtype, layout):
    query = empty(*shape, dtype=dtype)
    torch.ops.qeltrix.set_format(query, 29)
    first, out = lib.la(query, query, query, input_layout=layout)
    assert (first.shape, first.dtype) == (shape[:3], torch.float32)
    assert (out.shape, out.dtype) == (shape, torch.float32)
    assert first.device.type == out.device.type == NPU
    assert torch.ops.qeltrix.get_format(first) == torch.ops.qeltrix.get_format(out) == 29
    torch.ops.qeltrix.synchronize()  # the launch succeeded


def test_dense_attention(lib, calls, queue_mode):
    q, k, v = torch.randn(2, 3, 5, 4), torch.randn(2, 3, 7, 4), torch.randn(2, 3, 7, 4)
    q, k, v = (x.half() for x in (q, k, v))
    first, out = lib.la(q.to(NPU), k.to(NPU), v.to(NPU), scale_value=0.5, head_num=3,
                        pre_tokens=2147483647, next_tokens=2147483647)
    scores = 0.5 * q.double() @ k.double().transpose(-1, -2)
    torch.testing.assert_close(first.cpu().double(), torch.logsumexp(scores, -1), atol=1e-5, rtol=1e-5)
    torch.testing.assert_close(out.cpu().double(), torch.softmax(scores, -1) @ v.double(), atol=1e-5, rtol=1e-5)


def test_outputs_hold_the_vendor_pattern(lib, calls, queue_mode):
    # With the default window the stand-in writes its pattern: the outputs
    # are the memory the vendor wrote.
    query = empty(1, 2, 3, 4)
    first, out = lib.la(query, query, query)
    assert torch.equal(first.cpu(), 100 + torch.arange(6.0).reshape(1, 2, 3))
    assert torch.equal(out.cpu(), 100 + torch.arange(24.0).reshape(1, 2, 3, 4))


def test_vendor_arguments_with_defaults(lib, calls):
    query, key, value = empty(1, 2, 4, 8), empty(1, 2, 6, 8), empty(1, 2, 6, 8)
    first, out = lib.la(query, key, value)
    assert received(calls) == [
        described("query", query), described("key", key), described("value", value), *map(null, MASKS),
        f64("scale_value", 1.0), i64("head_num", 2), text("input_layout", "BNSD"), f64("keep_prob", 1.0),
        i64("pre_tokens", 2147483647), i64("next_tokens", 1), flag("is_highPrecision", True),
        described("first_out", first), described("attention_out", out)]


@pytest.mark.parametrize("given", [("atten_mask",), ("alibi_mask",), ("drop_mask",),
                                   ("atten_mask", "alibi_mask", "drop_mask")])
def test_vendor_arguments(lib, calls, given):
    query, key, value = empty(1, 2, 4, 8), empty(1, 2, 6, 8), empty(1, 2, 6, 8)
    masks = {"atten_mask": empty(4, 6, dtype=torch.bool), "alibi_mask": empty(1, 2, 4, 6),
             "drop_mask": empty(48, dtype=torch.uint8)}
    kwargs = {name: masks[name] for name in given}
    first, out = lib.la(query, key, value, scale_value=0.125, head_num=3, input_layout="BSND", keep_prob=0.75,
                        pre_tokens=65536, next_tokens=-4, is_highPrecision=False, **kwargs)
    expected_masks = [described(name, masks[name]) if name in given else null(name) for name in MASKS]
    assert received(calls) == [
        described("query", query), described("key", key), described("value", value), *expected_masks,
        f64("scale_value", 0.125), i64("head_num", 3), text("input_layout", "BSND"), f64("keep_prob", 0.75),
        i64("pre_tokens", 65536), i64("next_tokens", -4), flag("is_highPrecision", False),
        described("first_out", first), described("attention_out", out)]


def test_vendor_failure_names_the_vendor_operator(lib, calls):
    calls.fail(OP, "query", 102, "krinnLaserAttention: head_num does not divide the hidden size")
    query = empty(1, 2, 3, 4)
    with pytest.raises(RuntimeError) as err:
        lib.la(query, query, query)
    assert str(err.value) == ("call krinnLaserAttention failed, detail:"
                              "krinnLaserAttention: head_num does not divide the hidden size\n"
                              "status 102 returned by krinnLaserAttentionGetWorkspaceSize")
