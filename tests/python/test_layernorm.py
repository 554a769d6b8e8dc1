"""layernorm: its one check (made after `out` is allocated), the reduced
output shapes including the empty-batch rule, the result, and what the vendor
operator receives."""
import gc

import pytest
import torch

from records import NPU, assert_args, described, npu, null

VENDOR = "krinnLayerNormWithImplMode"


@pytest.mark.parametrize("shape,normalized_shape,numbers", [
    ((2, 3), [2, 3, 4], (3, 2)),
    ((), [1], (1, 0)),
    ((5,), [5, 1], (2, 1)),
])
def test_normalized_shape_longer_than_input(lib, calls, shape, normalized_shape, numbers):
    x = torch.empty(shape, device=NPU)
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.layernorm(x, normalized_shape)
    assert str(err.value) == ("normalized_shape must fit within input dimensions, but got "
                              "normalized_shape.size()=%d and input.dim()=%d" % numbers)
    # out was allocated before the check and released with the error.
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert calls.calls() == []


def test_out_is_allocated_before_the_check(lib, calls):
    # One element seen as 2**40: a normalized_shape too long for it is never
    # looked at, as out (4 TiB) cannot be allocated.
    x = torch.zeros(1, device=NPU).expand(2**20, 2**20)
    torch.ops.qeltrix.synchronize()
    gc.collect()  # earlier tests' garbage must not be freed during the call
    q = torch.ops.qeltrix
    live, pending = q.live_bytes(0), q.pending_bytes(0)
    with pytest.raises(torch.OutOfMemoryError) as err:
        lib.layernorm(x, [1, 2**20, 2**20])
    assert str(err.value) == (f"npu out of memory: tried to allocate {2**42} bytes on device 0 (capacity "
                              f"{q.capacity()} bytes, {live} bytes allocated, {pending} bytes waiting for the queue)")
    assert q.live_bytes(0) == live
    assert calls.calls() == []


OUTPUT_CASES = [
    # (input shape, normalized_shape, reduced shape)
    ((4, 16, 64), [64], [4, 16, 1]),
    ((4, 16, 64), [16, 64], [4, 1, 1]),
    ((4, 16, 64), [], [4, 16, 64]),
    ((2, 3), [2, 3], [1, 1]),
    ((0, 8, 32), [32], [0]),  # no group: one-dimensional [0] whatever the rank
    ((4, 0, 32), [32], [0]),
    ((5, 0), [0], [5, 1]),
]


@pytest.mark.parametrize("dtype,fmt", [(torch.float16, 2), (torch.float32, 29)])
@pytest.mark.parametrize("shape,normalized_shape,reduced", OUTPUT_CASES)
def test_output_shapes(lib, calls, shape, normalized_shape, reduced, dtype, fmt):
    x = npu(*shape, dtype=dtype)
    torch.ops.qeltrix.set_format(x, fmt)
    out, mean, rstd = lib.layernorm(x, normalized_shape)
    assert list(out.shape) == list(shape)
    assert list(mean.shape) == reduced and list(rstd.shape) == reduced
    for t in (out, mean, rstd):
        assert t.dtype == dtype and t.device.type == NPU  # no widening
        assert torch.ops.qeltrix.get_format(t) == fmt


@pytest.mark.parametrize("affine", [False, True])
@pytest.mark.parametrize("shape,normalized_shape", [((3, 5, 16), [16]), ((3, 5, 16), [5, 16]), ((5, 0), [0])])
def test_result(lib, calls, queue_mode, shape, normalized_shape, affine):
    x = torch.randn(shape, dtype=torch.float64)
    weight = torch.randn(normalized_shape, dtype=torch.float64) if affine else None
    bias = torch.randn(normalized_shape, dtype=torch.float64) if affine else None
    to_npu = (lambda t: None if t is None else t.to(NPU))
    out, mean, rstd = lib.layernorm(x.to(NPU), normalized_shape, to_npu(weight), to_npu(bias), 1e-3, 1)
    expected = torch.nn.functional.layer_norm(x, normalized_shape, weight, bias, 1e-3)
    torch.testing.assert_close(out.cpu(), expected)
    dims = tuple(range(x.dim() - len(normalized_shape), x.dim()))
    if x.numel() > 0:
        torch.testing.assert_close(mean.cpu(), x.mean(dims, keepdim=True))
        var = x.var(dims, unbiased=False, keepdim=True)
        torch.testing.assert_close(rstd.cpu(), 1 / torch.sqrt(var + 1e-3))


def test_vendor_arguments_of_a_full_call(lib, calls):
    x = npu(2, 3, 8, dtype=torch.bfloat16)
    weight = npu(2, 4, 8, dtype=torch.bfloat16)[1, 1:]  # [3, 8] at offset 40
    bias = npu(3, 8, dtype=torch.bfloat16)
    out, mean, rstd = lib.layernorm(x, [3, 8], weight, bias, 0.5, 7)
    torch.ops.qeltrix.synchronize()
    (query,) = calls.calls(kind="query", op=VENDOR)
    assert_args(query, [
        described("input", x),
        {"name": "normalized_shape", "kind": "int_array", "null": False, "values": [3, 8]},
        described("weight", weight),
        described("bias", bias),
        {"name": "eps", "kind": "double", "value": 0.5},
        described("out", out),
        described("mean", mean),
        described("rstd", rstd),
        {"name": "impl_mode", "kind": "int64", "value": 7},
    ])
    (launch,) = calls.calls(kind="launch", op=VENDOR)
    assert launch["status"] == 0 and launch["executor"] == query["executor"]


@pytest.mark.parametrize("kwargs,null_weight,null_bias", [
    ({}, True, True),
    ({"bias": "bias"}, True, False),
    ({"weight": "weight", "bias": None}, False, True),
])
def test_absent_optionals_and_defaults(lib, calls, kwargs, null_weight, null_bias):
    x = npu(4, 8)
    tensors = {"weight": npu(8), "bias": npu(8)}
    kwargs = {k: tensors[v] if isinstance(v, str) else v for k, v in kwargs.items()}
    lib.layernorm(x, [8], **kwargs)
    torch.ops.qeltrix.synchronize()
    (query,) = calls.calls(kind="query", op=VENDOR)
    args = query["args"]
    assert args[2] == (null("weight") if null_weight else described("weight", tensors["weight"]))
    assert args[3] == (null("bias") if null_bias else described("bias", tensors["bias"]))
    assert args[4] == {"name": "eps", "kind": "double", "value": 1e-05}
    assert args[8] == {"name": "impl_mode", "kind": "int64", "value": 0}


def test_vendor_rejection_releases_the_outputs(lib, calls):
    # The values of normalized_shape are the vendor's to check.
    x = npu(4, 64)
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.layernorm(x, [32])
    assert str(err.value) == (f"call {VENDOR} failed, detail:{VENDOR}: normalized_shape [32] must match the "
                              f"trailing sizes of input [4, 64]\nstatus 102 returned by {VENDOR}GetWorkspaceSize")
    del err
    assert torch.ops.qeltrix.live_bytes(0) == before
