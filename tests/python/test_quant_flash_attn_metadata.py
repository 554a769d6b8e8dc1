"""quant_flash_attn_metadata: the batch size, the substitutes of absent
arguments, the fixed result, and calls that carry no device tensor."""
import gc

import pytest
import torch

import support
from records import described

NPU = "npu"
OP = "krinnQuantFlashAttnMetadata"

ARG_NAMES = ["cu_seqlens_q", "cu_seqlens_kv", "seqused_q", "seqused_kv", "batch_size", "max_seqlen_q",
             "max_seqlen_kv", "num_heads_q", "num_heads_kv", "head_dim", "q_quant_mode", "k_quant_mode",
             "v_quant_mode", "q_dtype", "k_dtype", "v_dtype", "mask_mode", "win_left", "win_right", "layout_q",
             "layout_kv", "layout_out", "metadata"]


def lengths(n, device=NPU):
    return torch.arange(n, dtype=torch.int32).to(device)


def vendor_args(calls):
    (query,) = calls.calls(kind="query", op=OP)
    assert [a["name"] for a in query["args"]] == ARG_NAMES
    return query["args"]


def vendor_args_all(calls):
    return [q["args"] for q in calls.calls(kind="query", op=OP)]


def check_result(t, device=None):
    """`device`: the lengths' device; without tensors, the current one."""
    assert t.shape == (4096,) and t.dtype == torch.int32
    assert t.device == torch.device(device or f"npu:{torch.ops.qeltrix.current_device()}")
    assert torch.ops.qeltrix.get_format(t) == 2


def test_only_the_positional_integers(lib, calls, queue_mode):
    meta = lib.quant_flash_attn_metadata(8, 2, 128, 1, 2, 3)
    check_result(meta)
    args = vendor_args(calls)
    assert all(a["kind"] == "tensor" and a["null"] is True for a in args[:4])
    assert [a["value"] for a in args[4:22]] == [0, -1, -1, 8, 2, 128, 1, 2, 3, 0, 0, 0, 1, -1, -1, "BSND", "BSND",
                                                "BSND"]
    assert [a["kind"] for a in args[4:22]] == ["int64"] * 15 + ["string"] * 3
    assert args[22] == described("metadata", meta)
    assert (args[22]["dtype"], args[22]["format"]) == (3, 2)
    assert torch.equal(meta.cpu(), 7000 + torch.arange(4096, dtype=torch.int32))


def test_given_values_reach_the_vendor(lib, calls):
    # seqused_q a view at an offset: its handle keeps the offset and the whole storage
    tensors = {"cu_seqlens_q": lengths(3), "cu_seqlens_kv": lengths(3), "seqused_q": lengths(4)[2:],
               "seqused_kv": torch.arange(2).to(NPU)}
    meta = lib.quant_flash_attn_metadata(
        16, 4, 64, 3, 4, 5, **tensors, batch_size=2, max_seqlen_q=512, max_seqlen_kv=1024, q_dtype=296,
        k_dtype=290, v_dtype=1, mask_mode=0, win_left=7, win_right=9, layout_q="TND", layout_kv="BNSD",
        layout_out="bsnd")
    args = vendor_args(calls)
    assert args[:4] == [described(name, t) for name, t in tensors.items()]
    assert [a["dtype"] for a in args[:4]] == [3, 3, 3, 9]
    assert args[22] == described("metadata", meta)
    assert [a["value"] for a in args[4:22]] == [2, 512, 1024, 16, 4, 64, 3, 4, 5, 296, 290, 1, 0, 7, 9, "TND",
                                                "BNSD", "bsnd"]


@pytest.mark.parametrize("options,batch", [
    ({}, 0),
    ({"cu_seqlens_q": 5}, 4),
    ({"cu_seqlens_q": 5, "batch_size": 7}, 7),
    ({"cu_seqlens_q": 5, "batch_size": 0}, 0),
    ({"seqused_q": 3}, 3),
    ({"cu_seqlens_q": 0, "seqused_q": 3}, 3),  # an empty cumulative tensor is skipped
    ({"cu_seqlens_q": 1, "seqused_q": 3}, 0),  # 1 - 1; the used lengths are not consulted
    ({"cu_seqlens_kv": 5, "seqused_kv": 6}, 0),
])
def test_batch_size(lib, calls, options, batch):
    kwargs = {k: (lengths(v) if k != "batch_size" else v) for k, v in options.items()}
    lib.quant_flash_attn_metadata(8, 8, 128, 0, 0, 0, **kwargs)
    assert vendor_args(calls)[4]["value"] == batch


def test_senseless_values_are_left_to_the_vendor(lib, calls):
    with pytest.raises(RuntimeError) as err:
        lib.quant_flash_attn_metadata(8, 8, 128, 0, 0, 0, batch_size=-3)
    assert str(err.value) == (f"call {OP} failed, detail:{OP}: batch_size must not be negative, got -3\n"
                              f"status 102 returned by {OP}GetWorkspaceSize")
    assert vendor_args(calls)[4]["value"] == -3


def test_zero_dimensional_cumulative_lengths(lib, calls):
    with pytest.raises(IndexError) as err:
        lib.quant_flash_attn_metadata(8, 8, 128, 0, 0, 0, cu_seqlens_q=torch.tensor(5, device=NPU))
    assert str(err.value) == "Dimension specified as 0 but tensor has no dimensions"
    with pytest.raises(IndexError):
        lib.quant_flash_attn_metadata(8, 8, 128, 0, 0, 0, seqused_q=torch.tensor(5, device=NPU))
    assert calls.calls() == []


@pytest.mark.parametrize("current", [0, 1])
def test_result_on_the_current_device_or_the_lengths(lib, calls, queue_mode, current):
    with support.DeviceState():
        torch.ops.qeltrix.set_device(current)
        check_result(lib.quant_flash_attn_metadata(8, 8, 128, 0, 0, 0))
        # lengths on the other device: the call runs there
        other = f"npu:{1 - current}"
        meta = lib.quant_flash_attn_metadata(8, 8, 128, 0, 0, 0, cu_seqlens_q=lengths(4, other))
        check_result(meta, other)
        assert vendor_args_all(calls)[-1][4]["value"] == 3


def test_host_lengths_reach_the_implementation_and_are_refused(lib, calls):
    # No tensor on the accelerator: the catch-all binding gets the call.
    with pytest.raises(RuntimeError) as err:
        lib.quant_flash_attn_metadata(8, 8, 128, 0, 0, 0, cu_seqlens_q=torch.arange(6, dtype=torch.int32))
    assert str(err.value) == "quant_flash_attn_metadata: expected all tensors on npu:0, but cu_seqlens_q is on cpu"
    assert calls.calls() == []


def test_vendor_failure_releases_the_result(lib, calls, queue_mode):
    gc.collect()  # earlier tests' garbage must not be freed during the call
    before = torch.ops.qeltrix.live_bytes(0)
    calls.fail(OP, "query", 7, "no metadata today")
    with pytest.raises(RuntimeError) as err:
        lib.quant_flash_attn_metadata(8, 8, 128, 0, 0, 0)
    assert str(err.value) == f"call {OP} failed, detail:no metadata today\nstatus 7 returned by {OP}GetWorkspaceSize"
    del err
    assert torch.ops.qeltrix.live_bytes(0) == before
