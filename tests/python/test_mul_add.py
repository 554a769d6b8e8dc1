"""mul_add: its checks in order, the empty shortcut, the output it allocates
and what the vendor operator receives."""
import pytest
import torch

import support
from records import NPU, npu


CHECK_FAILURES = [
    # (a, b, c, message): each case fails the first check it reaches.
    ((2, 8), (2, 5, 8), (2, 1, 8), "mul_add: a must be 3D [batch_size, seq_len, hidden_size], got 2D"),
    ((2, 5, 8, 1), (2, 5), (2, 1), "mul_add: a must be 3D [batch_size, seq_len, hidden_size], got 4D"),
    ((2, 5, 8), (5, 8), (2, 1), "mul_add: b must be 3D [batch_size, seq_len, hidden_size], got 2D"),
    ((2, 5, 8), (2, 5, 8), (8,), "mul_add: c must be 3D [batch_size, 1, hidden_size], got 1D"),
    ((2, 5, 8), (3, 5, 8), (2, 1, 8), "mul_add: batch_size must match across inputs, got 2 vs 3 vs 2"),
    ((2, 5, 8), (2, 5, 8), (4, 1, 7), "mul_add: batch_size must match across inputs, got 2 vs 2 vs 4"),
    ((2, 5, 8), (2, 4, 7), (2, 1, 8), "mul_add: hidden_size must match across inputs, got 8 vs 7 vs 8"),
    ((2, 5, 8), (2, 4, 8), (2, 1, 8), "mul_add: seq_len of a and b must match, got 5 vs 4"),
    ((2, 5, 8), (2, 4, 8), (2, 3, 8), "mul_add: seq_len of a and b must match, got 5 vs 4"),
    ((2, 5, 8), (2, 5, 8), (2, 5, 8), "mul_add: c.size(1) must be 1 (broadcast dim), got 5"),
    ((2, 5, 8), (2, 5, 8), (2, 0, 8), "mul_add: c.size(1) must be 1 (broadcast dim), got 0"),
]


@pytest.mark.parametrize("a,b,c,message", CHECK_FAILURES)
def test_check_failures(lib, calls, a, b, c, message):
    before = torch.ops.qeltrix.live_bytes(0)
    args = [torch.empty(s, device=NPU) for s in (a, b, c)]
    with pytest.raises(RuntimeError) as err:
        lib.mul_add(*args)
    assert str(err.value) == message
    del args, err  # the traceback holds the inputs
    assert calls.calls() == []
    assert torch.ops.qeltrix.live_bytes(0) == before


@pytest.mark.parametrize("dtypes", [
    (torch.float16, torch.float16, torch.float32),
    (torch.float32, torch.bfloat16, torch.float32),
    (torch.float32, torch.float32, torch.float64),
])
def test_dtypes_must_match(lib, calls, dtypes):
    a, b, c = (npu(*s, dtype=d) for s, d in zip([(2, 5, 8), (2, 5, 8), (2, 1, 8)], dtypes))
    with pytest.raises(RuntimeError) as err:
        lib.mul_add(a, b, c)
    assert str(err.value) == "mul_add: all inputs must have the same dtype"


def test_dtype_without_vendor_code(lib, calls):
    a, b, c = (torch.zeros(s, dtype=torch.uint16, device=NPU) for s in [(1, 2, 3), (1, 2, 3), (1, 1, 3)])
    with pytest.raises(RuntimeError) as err:
        lib.mul_add(a, b, c)
    assert str(err.value) == "UInt16 has not been supported"
    assert calls.calls(kind="query") == []


def test_empty_input_skips_the_vendor(lib, calls, queue_mode):
    a = torch.empty(2, 0, 8, device=NPU, dtype=torch.float16)
    out = lib.mul_add(a, torch.empty(2, 0, 8, device=NPU, dtype=torch.float16), npu(2, 1, 8, dtype=torch.float16))
    assert out.shape == (2, 0, 8) and out.dtype == torch.float16 and out.device.type == NPU
    assert calls.calls() == []


@pytest.mark.parametrize("dtype,tol", [(torch.float32, 1e-6), (torch.float16, 1e-2), (torch.bfloat16, 5e-2),
                                       (torch.float64, 1e-12)])
def test_result(lib, calls, queue_mode, dtype, tol):
    a, b, c = (torch.randn(s).to(dtype) for s in [(3, 7, 16), (3, 7, 16), (3, 1, 16)])
    out = lib.mul_add(a.to(NPU), b.to(NPU), c.to(NPU))
    assert out.dtype == dtype and out.shape == a.shape and out.device.type == NPU
    expected = (a.double() + b.double() * c.double())
    torch.testing.assert_close(out.cpu().double(), expected, atol=tol, rtol=tol)


def test_result_of_strided_views(lib, calls, queue_mode):
    base = torch.randn(3, 16, 7)
    a = base.to(NPU).transpose(1, 2)  # [3, 7, 16], not contiguous
    b_host = torch.randn(3, 9, 16)
    b = b_host.to(NPU)[:, 2:9]  # a slice with an offset
    c = torch.randn(3, 1, 16)
    out = lib.mul_add(a, b, c.to(NPU))
    torch.testing.assert_close(out.cpu(), base.transpose(1, 2) + b_host[:, 2:9] * c)
    assert out.is_contiguous()


def test_vendor_arguments(lib, calls):
    a, b, c = npu(2, 3, 4), npu(2, 3, 4), npu(2, 1, 4)
    torch.ops.qeltrix.set_format(a, 29)
    out = lib.mul_add(a, b, c)
    torch.ops.qeltrix.synchronize()
    (query,) = calls.calls(kind="query", op="krinnMulAdd")
    args = query["args"]
    assert [x["kind"] for x in args] == ["tensor"] * 4
    for arg, t in zip(args, [a, b, c, out]):
        assert arg["null"] is False
        assert arg["dtype"] == 0
        assert arg["sizes"] == list(t.shape)
        assert arg["strides"] == list(t.stride())
        assert arg["offset"] == 0
        assert arg["format"] == 47  # rank 3
        assert arg["storage_dims"] == [t.numel()]
        assert arg["data"] == t.data_ptr()
    (launch,) = calls.calls(kind="launch", op="krinnMulAdd")
    assert launch["executor"] == query["executor"]


def test_output_keeps_the_internal_format_of_a(lib, calls, queue_mode):
    a, b, c = npu(2, 3, 4), npu(2, 3, 4), npu(2, 1, 4)
    torch.ops.qeltrix.set_format(a, 29)
    out = lib.mul_add(a, b, c)
    assert torch.ops.qeltrix.get_format(out) == 29
    assert torch.ops.qeltrix.get_format(lib.mul_add(b, a, c)) == 2


def test_output_lives_on_the_inputs_device(lib, calls, queue_mode):
    a, b, c = (torch.randn(s) for s in [(1, 4, 8), (1, 4, 8), (1, 1, 8)])
    out = lib.mul_add(a.to("npu:1"), b.to("npu:1"), c.to("npu:1"))
    assert out.device == torch.device("npu:1")
    torch.testing.assert_close(out.cpu(), a + b * c)


def test_no_handles_left(lib, calls, queue_mode):
    before = support.live_handles()
    for _ in range(5):
        lib.mul_add(npu(2, 3, 4), npu(2, 3, 4), npu(2, 1, 4))
    torch.ops.qeltrix.synchronize()
    assert support.live_handles() == before
