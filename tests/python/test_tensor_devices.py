"""Every operator runs on the device of its tensors. The device of the first
tensor argument on the accelerator is made current for the call, so the
outputs, the workspace and the launch's stream are that device's (plain
numbers, which Python does not pass for tensors, are tested in C++), and the caller's current device comes back afterwards; a call
without tensors runs on the current device. A tensor argument anywhere else
(the host, the other device) is refused before anything is allocated or the
vendor is called. A dtype argument that names no framework dtype is refused
too, before it is narrowed to the 8-bit dtype enumeration."""
import pytest
import torch

import catalogue
import support

WITH_TENSORS = [c for c in catalogue.CASES if c.op != "frequency_regulator"]


def schema_names(op):
    return [a.name for a in getattr(torch.ops.sorvilsd, op).default._schema.arguments]


def tensor_names(call):
    """The names of the call's tensor arguments, in schema order."""
    names = schema_names(call.op)
    given = {names[i]: a for i, a in enumerate(call.args)}
    given.update(call.kwargs)
    return [n for n in names if isinstance(given.get(n), torch.Tensor)]


def move(call, name, device):
    names = schema_names(call.op)
    i = names.index(name)
    if i < len(call.args):
        call.args[i] = call.args[i].to(device)
    else:
        call.kwargs[name] = call.kwargs[name].to(device)


@pytest.fixture(scope="module")
def streams(lib, vexa):
    """The runtime stream of each device, as the launch of a call whose
    tensors are on the current device receives it."""
    found = []
    with support.DeviceState():
        for device in (0, 1):
            torch.ops.qeltrix.set_device(device)
            vexa.clear()
            a = torch.ones(1, 2, 3, device="npu")
            lib.mul_add(a, a, a[:, :1])
            torch.ops.qeltrix.synchronize()
            found.append(vexa.calls(kind="launch")[0]["stream"])
    assert found[0] != found[1]
    return found


class Settled:
    """Runtime handles, vendor executors and each device's bytes, compared
    once the queue has run."""

    def __init__(self, calls):
        self.calls = calls
        self.before = self.read()

    def read(self):
        torch.ops.qeltrix.synchronize()
        return (support.live_handles(), self.calls.live_executors(),
                [torch.ops.qeltrix.live_bytes(d) for d in (0, 1)])

    def unchanged(self):
        return self.read() == self.before


@pytest.fixture(autouse=True)
def device_state(lib):
    with support.DeviceState():
        yield


# Rows: the devices of the call's tensors, one tensor moved elsewhere, the
# current device, and what the error names: the expected device and the
# tensor that is not on it ("first", "second" or "last" tensor argument),
# with its device.
REFUSED = [
    pytest.param("npu:0", "first", "cpu", 0, "npu:0", "first", "cpu", id="first on the host"),
    pytest.param("npu:0", "last", "cpu", 0, "npu:0", "last", "cpu", id="last on the host"),
    pytest.param("npu:0", "last", "npu:1", 0, "npu:0", "last", "npu:1", id="last on the other device"),
    # The first tensor decides, not the current device nor the majority.
    pytest.param("npu:1", "first", "npu:0", 1, "npu:0", "second", "npu:1", id="first on the other device"),
    pytest.param("npu:1", "last", "cpu", 0, "npu:1", "last", "cpu", id="last on the host, tensors off the current"),
]


@pytest.mark.parametrize("base,moved,to,current,expected,offender,actual", REFUSED)
@pytest.mark.parametrize("case", WITH_TENSORS, ids=str)
def test_a_tensor_elsewhere_is_refused(lib, calls, queue_mode, case, base, moved, to, current, expected, offender,
                                       actual):
    torch.ops.qeltrix.set_device(current)
    call = case.make(base)
    names = tensor_names(call)
    pick = {"first": names[0], "second": names[1], "last": names[-1]}
    move(call, pick[moved], to)
    settled = Settled(calls)
    with pytest.raises(RuntimeError) as err:
        call.run(lib)
    assert str(err.value) == f"{case.op}: expected all tensors on {expected}, but {pick[offender]} is on {actual}"
    del err
    assert calls.calls() == [], "a vendor function was called"
    assert settled.unchanged()
    assert torch.ops.qeltrix.current_device() == current


# Rows: the tensors' device and the current device; the call runs on the
# tensors' device (on the current one for frequency_regulator, which has no
# tensor).
RUN_ON = [
    pytest.param("npu:1", 0, id="tensors on 1, current 0"),
    pytest.param("npu:0", 1, id="tensors on 0, current 1"),
    pytest.param("npu:1", 1, id="tensors on 1, current 1"),
]


@pytest.mark.parametrize("base,current", RUN_ON)
@pytest.mark.parametrize("case", catalogue.CASES, ids=str)
def test_the_call_runs_on_its_tensors_device(lib, calls, queue_mode, streams, case, base, current):
    torch.ops.qeltrix.set_device(current)
    call = case.make(base)
    device = torch.device(base) if tensor_names(call) else torch.device("npu", current)
    other = 1 - device.index
    # A workspace, so that its device shows too. While the queue is held,
    # everything the call made is alive: the other device holds none of it.
    calls.workspace(case.vendor, 4096)
    torch.ops.qeltrix.synchronize()
    other_bytes = torch.ops.qeltrix.live_bytes(other)
    if queue_mode == "async":
        torch.ops.qeltrix.queue_hold()
    result = call.run(lib)
    assert torch.ops.qeltrix.current_device() == current
    assert torch.ops.qeltrix.live_bytes(other) == other_bytes
    torch.ops.qeltrix.queue_release()
    outputs = list(result) if isinstance(result, (tuple, list)) else [result]
    assert [o.device for o in outputs] == [device] * len(outputs)
    case.check(result, call)
    launches = calls.calls(kind="launch")
    assert [(e["op"], e["stream"], e["workspace_size"]) for e in launches] == [
        (case.vendor, streams[device.index], 4096)]


def test_metadata_without_tensors_runs_on_the_current_device(lib, calls, queue_mode, streams):
    torch.ops.qeltrix.set_device(1)
    out = lib.quant_flash_attn_metadata(8, 2, 128, 1, 2, 3)
    torch.ops.qeltrix.synchronize()
    assert out.device == torch.device("npu:1")
    assert [e["stream"] for e in calls.calls(kind="launch")] == [streams[1]]


def test_metadata_with_host_tensors_only_is_refused_against_the_current_device(lib, calls, queue_mode):
    # No tensor on the accelerator: the catch-all binding receives the call.
    torch.ops.qeltrix.set_device(1)
    settled = Settled(calls)
    with pytest.raises(RuntimeError) as err:
        lib.quant_flash_attn_metadata(8, 2, 128, 1, 2, 3, seqused_q=torch.ones(2, dtype=torch.int32),
                                      cu_seqlens_q=torch.ones(3, dtype=torch.int32))
    assert str(err.value) == "quant_flash_attn_metadata: expected all tensors on npu:1, but cu_seqlens_q is on cpu"
    del err
    assert calls.calls() == []
    assert settled.unchanged()


# ---------------------------------------------------------------------------
# Dtype arguments
# ---------------------------------------------------------------------------
def eagle(**kw):
    q = torch.randn(1, 2, 3, 4).to(torch.float16).to("npu")
    return torch.ops.sorvilsd.eagle_quant_block_sparse_attention(q, q, q, **kw)


def fia(**kw):
    q = torch.randn(5, 2, 4).to(torch.float16).to("npu")
    return torch.ops.sorvilsd.fused_infer_attention_score_v2(q, q, q, num_query_heads=2, input_layout="TND", **kw)


UNDEFINED = 46  # the enumeration's Undefined, which names no dtype

# Rows: the call, the argument and its value; the error, or the dtype of the
# first output when the value names a dtype.
DTYPES = [
    pytest.param(eagle, "output_dtype", -1, None, id="eagle output -1"),
    pytest.param(eagle, "output_dtype", 255, None, id="eagle output 255"),
    # 300 & 0xFF is 44, a dtype: the caller's 300 must not become it.
    pytest.param(eagle, "output_dtype", 300, None, id="eagle output 300"),
    pytest.param(eagle, "output_dtype", 2 ** 63 - 1, None, id="eagle output int64 max"),
    pytest.param(eagle, "output_dtype", -2 ** 63, None, id="eagle output int64 min"),
    pytest.param(eagle, "output_dtype", UNDEFINED, None, id="eagle output Undefined"),
    pytest.param(eagle, "query_dtype", -1, None, id="eagle query -1"),
    pytest.param(eagle, "key_dtype", 128, None, id="eagle key 128"),
    pytest.param(eagle, "value_dtype", -129, None, id="eagle value -129"),
    pytest.param(fia, "out_dtype", -1, None, id="fia out -1"),
    pytest.param(fia, "out_dtype", 261, None, id="fia out 261"),  # 261 & 0xFF is Half
    # Integers that name a dtype are that dtype.
    pytest.param(eagle, "output_dtype", 15, torch.bfloat16, id="eagle output 15"),
    pytest.param(eagle, "query_dtype", 5, torch.float16, id="eagle query 5 (Half)"),
    pytest.param(fia, "out_dtype", 6, torch.float32, id="fia out 6"),
]


@pytest.mark.parametrize("run,name,value,dtype", DTYPES)
def test_dtype_arguments(lib, calls, queue_mode, run, name, value, dtype):
    settled = Settled(calls)
    op = {eagle: "eagle_quant_block_sparse_attention", fia: "fused_infer_attention_score_v2"}[run]
    if dtype is not None:
        assert run(**{name: value})[0].dtype == dtype
        return
    with pytest.raises(RuntimeError) as err:
        run(**{name: value})
    assert str(err.value) == f"{op}: {name} must be a valid dtype, but got {value}"
    del err
    assert calls.calls() == []
    assert settled.unchanged()


def test_dtype_is_checked_before_devices_and_layouts(lib, calls):
    q = torch.randn(1, 2, 3, 4).to(torch.float16).to("npu")
    with pytest.raises(RuntimeError) as err:
        lib.eagle_quant_block_sparse_attention(q, q.cpu(), q, q_input_layout="junk", output_dtype=-1)
    assert str(err.value) == "eagle_quant_block_sparse_attention: output_dtype must be a valid dtype, but got -1"
