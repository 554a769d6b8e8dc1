"""norm_rope_concat: its three rank checks, the eleven outputs (shapes, dtypes,
formats, the encoder-length rules) and the 33 arguments the vendor operator
receives."""
import pytest
import torch

from records import NPU, assert_args, described, npu

VENDOR = "krinnNormRopeConcat"
OPTIONAL_NAMES = ["encoder_query", "encoder_key", "encoder_value", "norm_query_weight", "norm_query_bias",
                  "norm_key_weight", "norm_key_bias", "norm_added_query_weight", "norm_added_query_bias",
                  "norm_added_key_weight", "norm_added_key_bias", "rope_sin", "rope_cos"]
OUTPUT_NAMES = ["query_out", "key_out", "value_out", "norm_query_mean", "norm_query_rstd", "norm_key_mean",
                "norm_key_rstd", "norm_added_query_mean", "norm_added_query_rstd", "norm_added_key_mean",
                "norm_added_key_rstd"]


def scalar(name, kind, v):
    return {"name": name, "kind": kind, "value": v}


@pytest.mark.parametrize("q,k,v,message", [
    ((2, 6, 3), (2, 6, 3), (2, 6, 3, 4), "query must be 4D [B,S,N,D], got 3D"),
    ((2, 6, 3, 4, 1), (2, 6), (2,), "query must be 4D [B,S,N,D], got 5D"),
    ((2, 6, 3, 4), (2, 6, 3), (2, 6, 3, 4), "key must be 4D [B,S,N,D], got 3D"),
    ((2, 6, 3, 4), (2, 6, 3, 4), (2, 6), "value must be 4D [B,S,N,D], got 2D"),
    ((2, 6, 3, 4), (2, 6, 3, 4), (), "value must be 4D [B,S,N,D], got 0D"),
])
def test_rank_checks(lib, calls, q, k, v, message):
    args = [torch.empty(s, device=NPU) for s in (q, k, v)]
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.norm_rope_concat(*args)
    assert str(err.value) == message
    del err
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert calls.calls() == []


def test_encoder_of_rank_1_fails_the_size_query(lib, calls):
    q = npu(2, 6, 3, 4)
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(IndexError) as err:
        lib.norm_rope_concat(q, q, q, encoder_key=npu(5))
    assert str(err.value) == "Dimension out of range (expected to be in range of [-1, 0], but got 1)"
    del err
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert calls.calls() == []


B, S, N, D = 2, 6, 3, 4
OUTPUT_CASES = [
    # (key shape, value shape, encoder sequence lengths (None: absent),
    #  concatenated lengths of outputs 1-3, reduced shapes of outputs 4, 6, 8, 10)
    ((B, S, N, D), (B, S, N, D), (None, None, None), (6, 6, 6),
     [[B, S, N, 1], [B, S, N, 1], [1], [1]]),
    ((B, S, N, D), (B, S, N, D), (5, 5, 5), (11, 11, 11),
     [[B, S, N, 1], [B, S, N, 1], [B, 5, N, 1], [B, 5, N, 1]]),
    ((B, S, N, D), (B, S, N, D), (None, None, 5), (6, 6, 11),
     [[B, S, N, 1], [B, S, N, 1], [1], [1]]),
    ((B, S, N, D), (B, S, N, D), (0, 2, None), (6, 8, 6),
     [[B, S, N, 1], [B, S, N, 1], [1], [B, 2, N, 1]]),
    # B, N and D always come from query; only the sequence of key and value counts.
    ((1, 9, 1, 8), (5, 7, 2, 2), (None, 1, 3), (6, 10, 10),
     [[B, S, N, 1], [B, 9, N, 1], [1], [B, 1, N, 1]]),
]


@pytest.mark.parametrize("key_shape,value_shape,encoder_lens,concat,reduced", OUTPUT_CASES)
def test_outputs(lib, calls, queue_mode, key_shape, value_shape, encoder_lens, concat, reduced):
    query = npu(B, S, N, D, dtype=torch.float16)
    key = npu(*key_shape, dtype=torch.bfloat16)
    value = npu(*value_shape, dtype=torch.float32)
    torch.ops.qeltrix.set_format(query, 29)
    torch.ops.qeltrix.set_format(key, 30)
    encoders = {name: npu(B, n, N, D) for name, n in zip(["encoder_query", "encoder_key", "encoder_value"],
                                                           encoder_lens) if n is not None}
    outs = lib.norm_rope_concat(query, key, value, **encoders)
    assert len(outs) == 11
    main = outs[:3]
    assert [list(t.shape) for t in main] == [[B, N, n, D] for n in concat]
    assert [t.dtype for t in main] == [torch.float16, torch.bfloat16, torch.float32]
    assert [torch.ops.qeltrix.get_format(t) for t in main] == [29, 30, 2]
    assert [list(t.shape) for t in outs[3:]] == [shape for shape in reduced for _ in range(2)]
    for t in outs[3:]:
        assert t.dtype == torch.float32 and torch.ops.qeltrix.get_format(t) == 2
    for t in outs:
        assert t.device.type == NPU
    # The launch wrote every output, each on its own memory.
    for number, t in enumerate(outs, start=1):
        want = (torch.arange(t.numel(), dtype=torch.float64) + 1000 * number).to(t.dtype).reshape(t.shape)
        assert torch.equal(t.cpu(), want)


@pytest.mark.parametrize("kwargs", [{"concat_order": 1}, {"is_training": True},
                                    {"concat_order": 3, "is_training": True, "norm_type": 2}])
def test_attributes_change_no_shape(lib, calls, kwargs):
    q, k, v, e = npu(B, S, N, D), npu(B, 7, N, D), npu(B, 8, N, D), npu(B, 3, N, D)
    base = lib.norm_rope_concat(q, k, v, e, e, e)
    other = lib.norm_rope_concat(q, k, v, e, e, e, **kwargs)
    assert [t.shape for t in other] == [t.shape for t in base]


def test_vendor_arguments_of_a_full_call(lib, calls):
    query, key, value = npu(B, S, N, D), npu(B, 7, N, D), npu(B, 8, N, D)
    optionals = [npu(B, 3, N, D), npu(B, 4, N, D), npu(B, 5, N, D)] + [npu(D) for _ in range(8)]
    optionals += [npu(16, D)[2:S + 2], npu(S, D, dtype=torch.float16)]  # rope_sin is a slice with an offset
    outs = lib.norm_rope_concat(query, key, value, *optionals, 1, 2, 3, 4, 0.125, True)
    torch.ops.qeltrix.synchronize()
    (entry,) = calls.calls(kind="query", op=VENDOR)
    assert_args(entry, [described("query", query), described("key", key), described("value", value)]
                + [described(name, t) for name, t in zip(OPTIONAL_NAMES, optionals)]
                + [scalar("norm_type", "int64", 1), scalar("norm_added_type", "int64", 2),
                   scalar("rope_type", "int64", 3), scalar("concat_order", "int64", 4),
                   scalar("eps", "double", 0.125), scalar("is_training", "bool", True)]
                + [described(name, t) for name, t in zip(OUTPUT_NAMES, outs)])
    (launch,) = calls.calls(kind="launch", op=VENDOR)
    assert launch["status"] == 0 and launch["executor"] == entry["executor"]


def test_vendor_arguments_without_optionals(lib, calls):
    query = npu(B, S, N, D)
    outs = lib.norm_rope_concat(query, query, query)
    torch.ops.qeltrix.synchronize()
    (entry,) = calls.calls(kind="query", op=VENDOR)
    assert_args(entry, [described("query", query), described("key", query), described("value", query)]
                + [{"name": name, "kind": "tensor", "null": True} for name in OPTIONAL_NAMES]
                + [scalar("norm_type", "int64", 0), scalar("norm_added_type", "int64", 0),
                   scalar("rope_type", "int64", 0), scalar("concat_order", "int64", 0),
                   scalar("eps", "double", 1e-5), scalar("is_training", "bool", False)]
                + [described(name, t) for name, t in zip(OUTPUT_NAMES, outs)])


def test_concatenated_length_past_int64_fails(lib, calls):
    # Empty tensors may have sequences of 2**62: their sum is no size.
    huge = torch.empty(1, 2 ** 62, 0, 1, device=NPU)
    small = npu(1, 2, 0, 1)
    with pytest.raises(RuntimeError) as err:
        lib.norm_rope_concat(huge, small, small, encoder_query=huge)
    assert str(err.value) == ("query sequence length 4611686018427387904 plus encoder sequence length "
                              "4611686018427387904 overflows int64.")
    with pytest.raises(RuntimeError) as err:
        lib.norm_rope_concat(small, small, huge, encoder_value=huge)
    assert str(err.value) == ("value sequence length 4611686018427387904 plus encoder sequence length "
                              "4611686018427387904 overflows int64.")
    assert calls.calls() == []
