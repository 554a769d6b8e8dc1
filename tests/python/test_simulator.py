"""The simulated platform in the configuration a long-running user process
gets: the vendor stand-in's call record off unless asked for, the depth of
the device queue, the fork rule, and the stand-in's texts for data types."""
import os
import textwrap

import pytest
import torch

import support

# Far beyond a child's load and one call, also under the sanitizers; a
# child that hangs fails the test here.
TIME_LIMIT = 120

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


# ---- platform variables, each case in a child process with a time limit ----

# The child prints what a case checks; a device operation that raises
# prints its message instead of a result.
VARIABLE_CHILD = """
    import os, resource, torch, support
    support.load_library()
    Q = torch.ops.qeltrix
    MiB = 1 << 20

    def limit_address_space(headroom):
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom, size + headroom))

    def device_work():
        a = torch.ones(1, 2, 4).to("npu")
        return torch.ops.sorvilsd.mul_add(a, a, a[:, :1]).cpu().sum().item()

    try:
{code}
    except RuntimeError as e:
        print(e)
"""

DEPTH_REFUSED = "QELTRIX_QUEUE_DEPTH='{value}' is not accepted: expected a whole number from 1 to 65536"
MODE_REFUSED = "QELTRIX_QUEUE_MODE='{value}' is not accepted: expected sync or async, in any case"
LOG_WARNING = ("[WARNING] tevrancl.cpp kriAppLog: cannot log to TEVRAN_LOG_FILE {path} ({reason}); "
               "logging to standard error")


class Case:
    """A platform variable case: `env` and `expected` may name {mode}
    (the queue mode of the run, unless the case sets it), {MODE} (the same
    in capitals) and {tmp} (a folder of the test); `warning`, when given, is
    the one line the child writes to standard error about it."""

    def __init__(self, env, code, expected, warning=None, limits_address_space=False):
        self.env, self.code, self.expected, self.warning = env, code, expected, warning
        self.limits_address_space = limits_address_space


VARIABLE_CASES = {
    "depth at its bound": Case({"QELTRIX_QUEUE_DEPTH": "65536"}, "print(Q.queue_depth(), device_work())",
                               ["65536 16.0"]),
    "depth beyond its bound": Case({"QELTRIX_QUEUE_DEPTH": "65537"}, "print(Q.queue_depth()); print(device_work())",
                                   ["1024", DEPTH_REFUSED.format(value="65537")]),
    "depth beyond any integer": Case({"QELTRIX_QUEUE_DEPTH": "99999999999999999999"},
                                     "print(Q.queue_depth()); print(device_work())",
                                     ["1024", DEPTH_REFUSED.format(value="99999999999999999999")]),
    "depth not a number": Case({"QELTRIX_QUEUE_DEPTH": "x"}, "print(device_work())",
                               [DEPTH_REFUSED.format(value="x")]),
    # The ring is made by the first queued command; the synchronous queue has none.
    "depth the host cannot provide": Case(
        {"QELTRIX_QUEUE_DEPTH": "65536"}, "limit_address_space(4 * MiB); Q.submit('krinnProbe'); print('ran')",
        {"sync": ["ran"], "async": ["npu command queue: the host could not provide 8388608 bytes for a queue of "
                                    "depth 65536"]}, limits_address_space=True),
    "mode in capitals": Case({"QELTRIX_QUEUE_MODE": "{MODE}"}, "print(Q.queue_mode(), device_work())",
                             ["{mode} 16.0"]),
    "mode misspelt": Case({"QELTRIX_QUEUE_MODE": "{mode}hronous"}, "print(Q.queue_mode()); print(device_work())",
                          ["async", MODE_REFUSED.format(value="{mode}hronous")]),
    "capacity not a number": Case({"QELTRIX_DEVICE_CAPACITY": "8G"}, "print(device_work())",
                                  ["QELTRIX_DEVICE_CAPACITY='8G' is not accepted: expected a whole number of bytes"]),
    "poison mode in capitals": Case({"QELTRIX_ALLOC_POISON": "FREE"}, "print(Q.poison_mode(), device_work())",
                                    ["free 16.0"]),
    "log to a FIFO nobody reads": Case(
        {"TEVRAN_LOG_FILE": "{tmp}/fifo", "TEVRAN_LOG_LEVEL": "1", "TEVRAN_CUSTOM_OPP_PATH": "{tmp}"},
        "print(device_work())", ["16.0"],
        warning=LOG_WARNING.format(path="{tmp}/fifo", reason="not a regular file")),
    # A 64 MiB block, freed while a command that reads it may still be
    # queued, then cached; the host then refuses a 48 MiB block until the
    # allocator has given the first one back, as at the capacity.
    "host refuses below the capacity": Case({}, """
        Q.set_host_limit(96 * MiB)
        big = torch.empty(64 * MiB, dtype=torch.uint8, device="npu")
        copy = big[:MiB].clone()
        del big
        other = torch.empty(48 * MiB, dtype=torch.uint8, device="npu")
        print(Q.live_bytes(0), device_work())""", [f"{49 << 20} 16.0"]),
    # The same with the host's own limit: 64 MiB of address space left while
    # a cached 128 MiB block holds it.
    "address space limited below the capacity": Case({}, """
        big = torch.empty(128 * MiB, dtype=torch.uint8, device="npu")
        Q.synchronize()
        limit_address_space(64 * MiB)
        del big
        other = torch.empty(96 * MiB, dtype=torch.uint8, device="npu")
        print(other.numel() // MiB)""", ["96"], limits_address_space=True),
}


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("name", VARIABLE_CASES)
def test_platform_variable(name, mode, tmp_path):
    case = VARIABLE_CASES[name]
    if case.limits_address_space and support.under_address_sanitizer():
        pytest.skip("the address sanitizer needs the whole address space")
    os.mkfifo(tmp_path / "fifo")
    fill = {"mode": mode, "MODE": mode.upper(), "tmp": str(tmp_path)}
    env = {"QELTRIX_QUEUE_MODE": mode, **{k: v.format(**fill) for k, v in case.env.items()}}
    code = textwrap.indent(textwrap.dedent(case.code).strip(), " " * 8)
    result = support.run_python(VARIABLE_CHILD.replace("{code}", code), env=env, timeout=TIME_LIMIT,
                                drop_prefix=("QELTRIX_", "TEVRAN_"))
    assert result.returncode == 0, result.stderr
    expected = case.expected[mode] if isinstance(case.expected, dict) else case.expected
    assert result.stdout.splitlines() == [line.format(**fill) for line in expected]
    warnings = [line for line in result.stderr.splitlines() if line.startswith("[WARNING] tevrancl.cpp")]
    assert warnings == ([case.warning.format(**fill)] if case.warning else [])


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
