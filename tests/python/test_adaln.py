"""adaln and adaln_v2: the rank check of v2, the outputs they allocate and
what the vendor operators receive."""
import pytest
import torch

from catalogue import pattern
from records import NPU, assert_args, described, npu, null


@pytest.mark.parametrize("shape", [(2, 64), (2, 7, 8, 64), (64,), ()])
def test_v2_needs_rank_3(lib, calls, shape):
    x = torch.empty(shape, device=NPU)
    scale, shift = npu(2, 64), npu(2, 64)
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.adaln_v2(x, scale, shift)
    assert str(err.value) == "x must be 3D tensor"
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert calls.calls() == []


OUTPUT_CASES = [
    # (op, x shape, dtype, internal format of x): adaln takes any rank, the
    # reduced outputs of v2 are [B, S, 1] in x's dtype and format.
    ("adaln", (2, 7, 64), torch.float16, 2),
    ("adaln", (4, 32), torch.float32, 2),
    ("adaln", (2, 3, 4, 8), torch.bfloat16, 29),
    ("adaln_v2", (2, 7, 64), torch.float16, 2),
    ("adaln_v2", (1, 3, 8), torch.float32, 29),
    ("adaln_v2", (2, 0, 8), torch.bfloat16, 2),
]


@pytest.mark.parametrize("op,shape,dtype,fmt", OUTPUT_CASES)
def test_outputs(lib, calls, queue_mode, op, shape, dtype, fmt):
    x = npu(*shape, dtype=dtype)
    torch.ops.qeltrix.set_format(x, fmt)
    hidden = shape[-1]
    result = getattr(lib, op)(x, npu(hidden, dtype=dtype), npu(hidden, dtype=dtype))
    outputs = [result] if op == "adaln" else list(result)
    reduced = list(shape[:-1]) + [1]
    expected_shapes = [list(shape)] + [reduced] * (len(outputs) - 1)
    assert [list(t.shape) for t in outputs] == expected_shapes
    for t in outputs:
        assert t.dtype == dtype and t.device.type == NPU
        assert torch.ops.qeltrix.get_format(t) == fmt
    # What the launch wrote, on the outputs' own memory.
    for t, base in zip(outputs, [1.0, 2000.0, 3000.0]):
        assert torch.equal(t.cpu(), pattern(t.shape, t.dtype, base))


@pytest.mark.parametrize("op,vendor", [("adaln", "krinnAdaLayerNorm"), ("adaln_v2", "krinnAdaLayerNormV2")])
def test_vendor_arguments_of_a_full_call(lib, calls, op, vendor):
    x = npu(2, 5, 16, dtype=torch.float16)
    scale, shift = npu(2, 1, 16, dtype=torch.float16), npu(2, 1, 16, dtype=torch.float16)
    weight = npu(24, dtype=torch.float16)[4:20]  # a slice: offset 4 in a storage of 24
    bias = npu(16, dtype=torch.float16)
    result = getattr(lib, op)(x, scale, shift, weight, bias, 0.25)
    torch.ops.qeltrix.synchronize()
    (query,) = calls.calls(kind="query", op=vendor)
    outputs = [result] if op == "adaln" else list(result)
    expected = [described("x", x), described("scale", scale), described("shift", shift),
                described("weight", weight), described("bias", bias),
                {"name": "epsilon", "kind": "double", "value": 0.25}, described("out", outputs[0])]
    if op == "adaln_v2":
        expected += [described("mean", outputs[1]), described("rstd", outputs[2])]
    assert_args(query, expected)
    (launch,) = calls.calls(kind="launch", op=vendor)
    assert launch["status"] == 0 and launch["executor"] == query["executor"]


OPTIONAL_CASES = [
    # (keyword arguments, null weight, null bias, epsilon the vendor gets)
    ({}, True, True, 1e-5),
    ({"epsilon": None}, True, True, 1e-5),
    ({"bias": "bias"}, True, False, 1e-5),
    ({"weight": "weight", "epsilon": 0.0}, False, True, 0.0),
    ({"weight": None, "bias": None, "epsilon": 1e-6}, True, True, 1e-6),
]


@pytest.mark.parametrize("op,vendor", [("adaln", "krinnAdaLayerNorm"), ("adaln_v2", "krinnAdaLayerNormV2")])
@pytest.mark.parametrize("kwargs,null_weight,null_bias,epsilon", OPTIONAL_CASES)
def test_absent_optionals(lib, calls, op, vendor, kwargs, null_weight, null_bias, epsilon):
    x, scale, shift = npu(1, 3, 8), npu(1, 1, 8), npu(1, 1, 8)
    tensors = {"weight": npu(8), "bias": npu(8)}
    kwargs = {k: tensors[v] if isinstance(v, str) else v for k, v in kwargs.items()}
    getattr(lib, op)(x, scale, shift, **kwargs)
    torch.ops.qeltrix.synchronize()
    (query,) = calls.calls(kind="query", op=vendor)
    args = query["args"]
    assert args[3] == (null("weight") if null_weight else described("weight", tensors["weight"]))
    assert args[4] == (null("bias") if null_bias else described("bias", tensors["bias"]))
    assert args[5] == {"name": "epsilon", "kind": "double", "value": epsilon}
