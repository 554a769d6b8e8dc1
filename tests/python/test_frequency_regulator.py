"""frequency_regulator: its range check, the route of a call that carries no
tensor, the unsigned 32-bit working output the vendor operator fills and the
int64 result."""
import pytest
import torch

import support

NPU = "npu"
VENDOR = "krinnFrequencyRegulator"
UINT32_MAX = 2**32 - 1


@pytest.mark.parametrize("freq", [-1, UINT32_MAX + 1, -2**63, 2**63 - 1])
def test_out_of_range(lib, calls, freq):
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.frequency_regulator(freq)
    assert str(err.value) == f"freq must be in range [0, UINT32_MAX], but got {freq}"
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert calls.calls() == []


@pytest.mark.parametrize("freq,result", [
    (0, 0),
    (1800, 1800),
    (2**31 - 1, 2**31 - 1),
    # The working output is read as signed 32-bit and widened as such.
    (2**31, -2**31),
    (UINT32_MAX, -1),
])
def test_value_reaches_the_vendor_and_comes_back(lib, calls, queue_mode, freq, result):
    torch.ops.qeltrix.synchronize()
    before = torch.ops.qeltrix.live_bytes(0)
    out = lib.frequency_regulator(freq)
    assert out.dtype == torch.int64 and out.shape == (1,) and out.device == torch.device("npu:0")
    assert out.cpu().tolist() == [result]
    (query,) = calls.calls(kind="query", op=VENDOR)
    freq_arg, out_arg = query["args"]
    assert freq_arg == {"name": "freq", "kind": "uint32", "value": freq}
    data = out_arg.pop("data")
    assert data != 0 and data != out.data_ptr()
    assert out_arg == {"name": "out", "kind": "tensor", "null": False, "dtype": 8, "sizes": [1], "strides": [1],
                       "offset": 0, "format": 2, "storage_dims": [1]}
    (launch,) = calls.calls(kind="launch", op=VENDOR)
    assert launch["status"] == 0 and launch["executor"] == query["executor"]
    # Only the int64 result stays: the 32-bit working output is released.
    torch.ops.qeltrix.synchronize()
    assert torch.ops.qeltrix.live_bytes(0) == before + 8


def test_working_output_has_the_plain_format(lib, calls):
    # The int64 result is a conversion (plain whatever its source) and the
    # record shows every 1-D handle as plain: only the block the vendor wrote
    # tells the format the working output was created in.
    with support.DeviceState():
        torch.ops.qeltrix.set_queue_mode("async")
        torch.ops.qeltrix.queue_hold()  # the freed working block waits for the launch: not reused
        out = lib.frequency_regulator(7)
        (query,) = calls.calls(kind="query", op=VENDOR)
        data = query["args"][1]["data"]
        assert data != out.untyped_storage().data_ptr()
        assert torch.ops.qeltrix.format_at(data) == 2


def test_result_lives_on_the_current_device(lib, calls, queue_mode):
    previous = torch.ops.qeltrix.current_device()
    torch.ops.qeltrix.set_device(1)
    try:
        out = lib.frequency_regulator(42)
    finally:
        torch.ops.qeltrix.set_device(previous)
    assert out.device == torch.device("npu:1")
    assert out.cpu().tolist() == [42]


def test_integer_only_call_goes_through_backend_select(lib, calls):
    assert lib.frequency_regulator(3).cpu().tolist() == [3]
    # Without the backend-selection key the call has nowhere to go.
    keys = torch._C.DispatchKeySet(torch._C.DispatchKey.BackendSelect)
    with torch._C._ExcludeDispatchKeyGuard(keys):
        with pytest.raises(NotImplementedError) as err:
            lib.frequency_regulator(3)
    assert str(err.value).startswith("There were no tensor arguments to this function")


def test_device_binding_runs_the_same_implementation(lib, calls):
    op = lib.frequency_regulator.default
    out = op.redispatch(torch._C.DispatchKeySet(torch._C.DispatchKey.PrivateUse1), 9)
    assert out.cpu().tolist() == [9]
    assert [e["op"] for e in calls.calls(kind="query")] == [VENDOR]
