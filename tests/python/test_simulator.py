"""The simulated platform in the configuration a long-running user process
gets: the vendor stand-in's call record off unless asked for, the depth of
the device queue, the fork rule, and the stand-in's texts for data types."""
import pytest
import torch

import support

FORK_ERROR = ("Cannot use the npu device in a forked child process: the parent process had already used it, and "
              "its device state does not survive fork(). Start child processes that use the npu device with the "
              "'spawn' start method (multiprocessing.set_start_method('spawn') or "
              "multiprocessing.get_context('spawn')).")

# One mul_add, the record's entry count, the record turned on, one more.
RECORD_CHILD = """
    import torch, support
    support.load_library()
    vexa = support.Vexa()
    a, c = torch.ones(1, 2, 4).to("npu"), torch.full((1, 1, 4), 3.0).to("npu")
    assert torch.ops.sorvilsd.mul_add(a, a, c).cpu().eq(4).all()
    first = vexa.count()
    vexa.record(True)
    torch.ops.sorvilsd.mul_add(a, a, c)
    torch.ops.qeltrix.synchronize()
    print(first, vexa.count(), vexa.recording())
"""


@pytest.mark.parametrize("queue", ["sync", "async"])
@pytest.mark.parametrize("value,on_at_load", [(None, False), ("0", False), ("1", True)])
def test_call_record_is_off_unless_asked_for(value, on_at_load, queue):
    env = {"QELTRIX_QUEUE_MODE": queue}
    if value is not None:
        env["VEXA_RECORD"] = value
    result = support.run_python(RECORD_CHILD, env=env, drop_prefix="VEXA_RECORD", timeout=120)
    assert result.returncode == 0, result.stderr
    first, total, recording = result.stdout.split()
    per_call = int(total) - int(first)
    assert per_call > 0 and recording == "True"
    assert int(first) == (per_call if on_at_load else 0)


def test_call_record_limit_keeps_the_latest_entries(lib, calls):
    a, c = torch.ones(1, 2, 4).to("npu"), torch.ones(1, 1, 4).to("npu")
    lib.mul_add(a, a, c)
    torch.ops.qeltrix.synchronize()
    one_call = calls.calls()
    per_call, last = len(one_call), one_call[-1]["seq"]
    calls.record_limit(4)
    try:
        for _ in range(3):
            lib.mul_add(a, a, c)
        torch.ops.qeltrix.synchronize()
        entries = calls.calls()
    finally:
        calls.record_limit(0)
    newest = last + 3 * per_call
    assert [e["seq"] for e in entries] == list(range(newest - 3, newest + 1))


@pytest.mark.parametrize("value,depth", [(None, 1024), ("3", 3), ("0", 1024), ("x", 1024)])
def test_queue_depth_from_the_environment(value, depth):
    env = {} if value is None else {"QELTRIX_QUEUE_DEPTH": value}
    result = support.run_python("""
        import torch, support
        support.load_platform()
        print(torch.ops.qeltrix.queue_depth())
    """, env=env, drop_prefix="QELTRIX_QUEUE_DEPTH", timeout=120)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == depth


def test_full_queue_makes_the_producer_wait_and_loses_nothing(lib):
    """Forty mul_add calls through a held queue of depth 4: the submitting
    thread stops at four queued commands, and once released every result is
    there."""
    import threading
    q = torch.ops.qeltrix
    with support.DeviceState():
        q.set_queue_mode("async")
        depth = q.queue_depth()
        q.set_queue_depth(4)
        try:
            c = torch.ones(1, 1, 8).to("npu")
            inputs = [torch.full((1, 2, 8), float(i)).to("npu") for i in range(40)]
            q.synchronize()
            results = []
            q.queue_hold()
            producer = threading.Thread(target=lambda: results.extend(lib.mul_add(x, x, c) for x in inputs))
            producer.start()
            for _ in range(3000):  # until the ring is full, however slow the machine
                if q.queue_pending() == 4:
                    break
                producer.join(timeout=0.01)
            producer.join(timeout=0.2)  # room to overrun, if it could
            assert producer.is_alive(), "the producer waits for room"
            assert q.queue_pending() == 4 and len(results) == 4, "four calls returned, the fifth waits"
            q.queue_release()
            producer.join()
            assert [r.cpu()[0, 0, 0].item() for r in results] == [2.0 * i for i in range(40)]
        finally:
            q.queue_release()
            q.set_queue_depth(depth)


FORK_CHILD = """
    import os, torch, support
    support.load_library()
    torch.ops.qeltrix.set_queue_mode({mode!r})
    if {used}:
        a = torch.ones(1, 2, 4).to("npu")
        torch.ops.sorvilsd.mul_add(a, a, a[:, :1])
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            t = torch.ones(1, 2, 4).to("npu")
            message = "ok " + str(torch.ops.sorvilsd.mul_add(t, t, t[:, :1]).cpu().sum().item())
        except RuntimeError as e:
            message = "error " + str(e)
        os.write(write_end, message.encode())
        os._exit(0)
    os.close(write_end)
    data = b""
    while chunk := os.read(read_end, 65536):
        data += chunk
    os.waitpid(pid, 0)
    print(data.decode())
"""


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("used,expected", [(True, "error " + FORK_ERROR), (False, "ok 16.0")])
def test_forked_child(mode, used, expected):
    """A child of a process that used the device gets a clear error on its
    first device operation, never a hang; a child of a process that never
    used it works."""
    result = support.run_python(FORK_CHILD.format(mode=mode, used=used), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


def test_fp8_query_without_scales_says_the_scales_are_needed(lib, calls):
    query = torch.empty(1, 2, 16, 8, dtype=torch.float8_e4m3fn).to("npu")
    with pytest.raises(RuntimeError) as err:
        lib.block_sparse_attention(query, query, query)
    assert str(err.value) == (
        "call krinnBlockSparseAttentionV2 failed, detail:krinnBlockSparseAttentionV2: query has "
        "8-bit float dtype 36 (float8_e4m3fn) but no q_dequant_scale: 8-bit float attention needs its scales\n"
        "status 102 returned by krinnBlockSparseAttentionV2GetWorkspaceSize")
