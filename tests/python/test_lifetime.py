"""Lifetime under the asynchronous queue: with reclaimed device blocks
poisoned (handed back to free() under the address sanitizer) and the queue
held, every operator's launch runs after the caller has dropped its inputs
and freed blocks were handed out again, yet it reads what the caller passed
and the caller reads the outputs it wrote. Everything freed before the
launch was queued is reclaimed at once, so a frame that let go of a
workspace or a number's device copy too early shows here."""
import gc
import zlib

import pytest
import torch

import catalogue
import support

WORKSPACE = 4096


def crc32(t):
    """What the vendor's launch digest holds for a tensor with these values."""
    flat = t.detach().cpu().contiguous().reshape(-1)
    return zlib.crc32(flat.view(torch.uint8).numpy().tobytes()) if flat.numel() else 0


@pytest.fixture
def held_device(lib, vexa):
    q = torch.ops.qeltrix
    with support.DeviceState():
        q.set_queue_mode("async")
        q.set_poison_mode("free" if support.under_address_sanitizer() else "poison")
        vexa.clear()
        vexa.clear_faults()
        vexa.launch_digests(True)
        try:
            yield vexa
        finally:
            vexa.launch_digests(False)
            vexa.clear_faults()


@pytest.mark.parametrize("case", catalogue.CASES, ids=str)
def test_launch_reads_what_the_caller_passed(lib, held_device, case):
    q, vexa = torch.ops.qeltrix, held_device
    vexa.workspace(case.vendor, WORKSPACE)  # a workspace the launch writes
    call = case.make()
    inputs = call.inputs()
    want = {t.untyped_storage().data_ptr(): crc32(t) for t in inputs.values()}
    input_bytes = sum(t.untyped_storage().nbytes() for t in inputs.values())
    sizes = [t.untyped_storage().nbytes() for t in inputs.values()] + [WORKSPACE]
    del inputs
    q.synchronize()  # nothing queued: a block freed now would be reused at once
    live_before = q.live_bytes(0)

    q.queue_hold()
    result = call.run(lib)
    assert vexa.calls(kind="launch") == []  # still queued
    outputs = list(result) if isinstance(result, (tuple, list)) else [result]
    # The workspace is held for the queued launch, beside the outputs.
    assert q.live_bytes(0) - live_before >= WORKSPACE + sum(o.untyped_storage().nbytes() for o in outputs)
    del outputs
    call.drop_inputs()
    gc.collect()
    # Only the queue's order protects the inputs now.
    assert q.pending_bytes(0) >= input_bytes
    # Takes over whatever was reclaimed (allocation does not drain the queue).
    garbage = [torch.empty(n, dtype=torch.uint8, device="npu") for n in sizes for _ in range(2)]
    q.queue_release()

    case.check(result, call)
    del garbage
    (launch,) = vexa.calls(kind="launch", op=case.vendor)
    assert launch["status"] == 0 and launch["workspace_size"] == WORKSPACE
    read = {r["data"]: r["crc32"] for r in launch["reads"]}
    for address, crc in want.items():
        assert read.get(address) == crc, f"input at {address:#x} changed before the launch read it"
