"""Vendor faults in every operator, in both queue modes: the workspace query
fails, the launch fails, or the workspace is too large to allocate. Each
leaves no runtime handle, no unbalanced huge-memory hook and no device
memory behind once the caller has dropped what it got, and no vendor
executor but the one of a workspace that does not fit."""
import gc

import pytest
import torch

import catalogue
import support

HUGE_WORKSPACE = 2**40


@pytest.fixture(scope="module", autouse=True)
def no_collection():
    """Earlier garbage collected once; no collection can then free it in
    the middle of a test. (A full collection costs a third of a second.)"""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def settled_live_bytes():
    torch.ops.qeltrix.synchronize()
    return torch.ops.qeltrix.live_bytes(0)


def hook_counts(calls):
    hooks = [c["op"] for c in calls.calls(kind="hook")]
    return {name: hooks.count(name) for name in ("InitHugeMemThreadLocal", "UnInitHugeMemThreadLocal",
                                                 "ReleaseHugeMem")}


@pytest.mark.parametrize("fault", ["query", "launch", "workspace"])
@pytest.mark.parametrize("case", catalogue.CASES, ids=str)
def test_vendor_fault_leaves_nothing_behind(lib, calls, queue_mode, case, fault):
    call = case.make()
    bytes_before = settled_live_bytes()
    handles_before = support.live_handles()
    executors_before = calls.live_executors()
    detail = f"{case.vendor}: refused by the device ({fault})"
    if fault == "workspace":
        calls.workspace(case.vendor, HUGE_WORKSPACE)
        capacity = torch.ops.qeltrix.capacity()
        error = torch.OutOfMemoryError
        message = (f"{case.vendor}: the workspace of {HUGE_WORKSPACE} bytes does not fit in device memory\n"
                   f"npu out of memory: tried to allocate {HUGE_WORKSPACE} bytes on device 0 (capacity {capacity} "
                   "bytes, ")
    else:
        calls.fail(case.vendor, fault, 561002, detail)
        error = RuntimeError
        function = case.vendor + ("GetWorkspaceSize" if fault == "query" else "")
        message = f"call {case.vendor} failed, detail:{detail}\nstatus 561002 returned by {function}"

    result = None
    with pytest.raises(error) as err:
        result = call.run(lib)
        # A failed launch on the submission thread shows at the next
        # synchronising operation.
        torch.ops.qeltrix.synchronize()
    text = str(err.value)
    if fault == "workspace":
        assert text.startswith(message), text
    else:
        assert text == message
    assert (result is not None) == (fault == "launch" and queue_mode == "async")
    del result, err

    assert support.live_handles() == handles_before
    hooks = hook_counts(calls)
    assert hooks["InitHugeMemThreadLocal"] == hooks["UnInitHugeMemThreadLocal"] == 1, hooks
    assert hooks["ReleaseHugeMem"] <= (1 if fault == "launch" else 0), hooks
    # An executor whose workspace does not fit is never launched; the vendor
    # keeps it until its library unloads.
    assert calls.live_executors() == executors_before + (1 if fault == "workspace" else 0)
    assert [e["op"] for e in calls.calls(kind="query")] == [case.vendor]
    assert settled_live_bytes() == bytes_before
