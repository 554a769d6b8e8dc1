"""The command queue and the allocator of the simulated device, as Python
sees them: asynchronous errors, the held queue, stream-ordered reuse,
out-of-memory, and the settings read at load."""
import os
import textwrap

import pytest
import torch

import support

Q = None  # torch.ops.qeltrix once loaded
FAILURE = "call krinnBroken failed, detail:device fault 0x17"


@pytest.fixture(scope="module", autouse=True)
def platform():
    global Q
    support.load_platform()
    Q = torch.ops.qeltrix


@pytest.fixture(autouse=True)
def device_state(platform):
    with support.DeviceState():
        Q.set_queue_mode("async")
        Q.set_poison_mode("off")
        yield


SYNCHRONISING = {
    "synchronize": lambda t: Q.synchronize(),
    "device_module": lambda t: torch.npu.synchronize(),
    "to_host": lambda t: t.cpu(),
    "item": lambda t: t[0].item(),
    "fallback_op": lambda t: torch.add(t, t),
    "blocking_from_host": lambda t: t.copy_(torch.ones(3)),
    "print": lambda t: repr(t),
}


@pytest.mark.parametrize("operation", SYNCHRONISING)
def test_async_error_surfaces_at_the_next_synchronising_operation_once(operation):
    t = torch.ones(3, device="npu")
    Q.queue_hold()
    Q.submit("krinnBroken", error=FAILURE)
    copy = t.clone()  # queued work and allocation do not report it
    torch.empty(5, device="npu")
    assert Q.queue_pending() == 2
    with pytest.raises(RuntimeError) as err:
        SYNCHRONISING[operation](t)
    assert str(err.value) == FAILURE
    SYNCHRONISING[operation](t)
    Q.synchronize()
    assert torch.equal(copy.cpu(), torch.ones(3))


def test_first_error_is_kept():
    Q.queue_hold()
    Q.submit("krinnFirst", error="first")
    Q.submit("krinnSecond", 9)
    with pytest.raises(RuntimeError) as err:
        Q.synchronize()
    assert str(err.value) == "first"
    Q.submit("krinnSecond", 9)
    with pytest.raises(RuntimeError) as err:
        Q.synchronize()
    assert str(err.value) == "npu command krinnSecond returned status 9"


@pytest.mark.parametrize("kwargs,message", [
    ({"error": FAILURE}, FAILURE),
    ({"status": 3}, "npu command krinnBroken returned status 3"),
])
def test_sync_mode_raises_from_the_call(kwargs, message):
    Q.set_queue_mode("sync")
    with pytest.raises(RuntimeError) as err:
        Q.submit("krinnBroken", **kwargs)
    assert str(err.value) == message
    Q.synchronize()  # nothing left pending


def test_held_queue_runs_nothing_until_released():
    a = torch.arange(8.0, device="npu")
    Q.queue_hold()
    b = a.clone()
    h = a.to(torch.float16)
    other = a.to("npu:1")
    assert Q.queue_pending() == 3
    a.copy_(torch.full((8,), -1.0))  # blocking from host: drains what is queued first
    assert Q.queue_pending() == 0 and Q.queue_held()
    Q.submit("krinnLater")
    assert Q.queue_pending() == 1
    Q.queue_release()
    Q.synchronize()
    assert Q.queue_pending() == 0
    assert torch.equal(b.cpu(), torch.arange(8.0))
    assert torch.equal(h.cpu(), torch.arange(8.0).half())
    assert torch.equal(other.cpu(), torch.arange(8.0))


def test_device_copies_read_their_source_in_queue_order():
    a = torch.arange(8.0, device="npu")
    minus = torch.full((8,), -1.0, device="npu")
    Q.queue_hold()
    b = a.clone()
    a.copy_(minus)
    c = a.clone()
    assert Q.queue_pending() == 3
    Q.queue_release()
    assert torch.equal(b.cpu(), torch.arange(8.0))
    assert torch.equal(c.cpu(), torch.full((8,), -1.0))


@pytest.mark.parametrize("pinned,non_blocking,queued", [(True, True, True), (True, False, False),
                                                       (False, True, False)])
def test_copies_from_host(pinned, non_blocking, queued):
    host = torch.arange(16.0)
    if pinned:
        host = host.pin_memory()
    Q.queue_hold()
    Q.submit("krinnBefore")
    dev = host.to("npu", non_blocking=non_blocking)
    assert Q.queue_pending() == (2 if queued else 0)
    Q.queue_release()
    assert torch.equal(dev.cpu(), torch.arange(16.0))


@pytest.mark.parametrize("device", [0, 1])
def test_freed_memory_waits_for_the_queue(device):
    t = torch.empty(256, device=f"npu:{device}")
    ptr = t.data_ptr()
    Q.queue_hold()
    Q.submit("krinnUses")
    del t
    assert Q.pending_bytes(device) == 1024
    other = torch.empty(256, device=f"npu:{device}")
    assert other.data_ptr() != ptr
    Q.queue_release()
    Q.synchronize()
    assert Q.pending_bytes(device) == 0
    assert torch.empty(256, device=f"npu:{device}").data_ptr() == ptr


def test_live_bytes_return_once_results_are_dropped():
    Q.synchronize()
    before = [Q.live_bytes(d) for d in (0, 1, -1)]
    host = torch.randn(33, 7)
    a = host.to("npu")
    assert Q.live_bytes(0) - before[0] == host.nbytes
    b = host.pin_memory().to("npu:1", non_blocking=True)
    c = torch.add(a.clone().half().to("npu:1"), b)
    d = Q.empty_with_format([0], torch.int8, 29, 1)
    del a, b, c, d, host
    Q.synchronize()
    assert [Q.live_bytes(d) for d in (0, 1, -1)] == before
    assert [Q.pending_bytes(d) for d in (0, 1, -1)] == [0, 0, 0]


def test_request_beyond_capacity_raises_out_of_memory():
    Q.synchronize()
    live = Q.live_bytes(0)
    Q.set_capacity(live + (1 << 20))
    with pytest.raises(torch.OutOfMemoryError) as err:
        torch.empty((1 << 18) + 1, device="npu")
    assert str(err.value) == (f"npu out of memory: tried to allocate {(1 << 20) + 4} bytes on device 0 "
                              f"(capacity {live + (1 << 20)} bytes, {live} bytes allocated, "
                              f"0 bytes waiting for the queue)")
    assert Q.live_bytes(0) == live


@pytest.mark.parametrize("bad,message", [
    (lambda: Q.set_queue_mode("later"), "Unknown queue mode 'later': expected sync or async"),
    (lambda: Q.set_poison_mode("zero"), "Unknown poison mode 'zero': expected off, poison or free"),
    (lambda: Q.set_capacity(-1), "npu capacity must not be negative, got -1"),
])
def test_bad_control_values(bad, message):
    with pytest.raises(RuntimeError) as err:
        bad()
    assert str(err.value) == message


# ---- settings read at load, in a process of their own ----

def run_with_platform(code, **env):
    result = support.run_python(
        "import torch, support\nsupport.load_platform()\nQ = torch.ops.qeltrix\n" + textwrap.dedent(code),
        env={k: str(v) for k, v in env.items()})
    assert result.returncode == 0, result.stderr
    return result


@pytest.mark.parametrize("env,mode", [({}, "async"), ({"QELTRIX_QUEUE_MODE": "sync"}, "sync"),
                                      ({"QELTRIX_QUEUE_MODE": "async"}, "async")])
def test_queue_mode_from_the_environment(env, mode):
    result = run_with_platform("""
        Q.queue_hold()
        t = torch.ones(4).to("npu").clone()
        print(Q.queue_mode(), Q.queue_pending())
    """, **env)
    assert result.stdout.split() == [mode, "0" if mode == "sync" else "1"]


def test_capacity_from_the_environment():
    result = run_with_platform("""
        print(Q.capacity())
        torch.empty(1000, dtype=torch.uint8, device="npu")
        try:
            torch.empty(1 << 20, dtype=torch.uint8, device="npu:1")
        except torch.OutOfMemoryError as e:
            print(e)
    """, QELTRIX_DEVICE_CAPACITY=1 << 19)
    assert result.stdout.splitlines() == [
        str(1 << 19),
        "npu out of memory: tried to allocate 1048576 bytes on device 1 (capacity 524288 bytes, "
        "0 bytes allocated, 0 bytes waiting for the queue)"]


def test_default_capacity():
    """A quarter of the machine's memory per device, at most 8 GiB."""
    quarter = os.sysconf("SC_PHYS_PAGES") // 4 * os.sysconf("SC_PAGE_SIZE")
    assert run_with_platform("print(Q.capacity())").stdout.split() == [str(min(8 << 30, quarter))]


@pytest.mark.parametrize("value", ["off", "poison", "free"])
def test_poison_mode_from_the_environment(value):
    result = run_with_platform("""
        print(Q.poison_mode())
        a = torch.arange(1000.0).to("npu")
        Q.queue_hold()
        b = a.clone()
        del a
        print(torch.equal(b.cpu(), torch.arange(1000.0)))
    """, QELTRIX_ALLOC_POISON=value)
    assert result.stdout.split() == [value, "True"]


@pytest.mark.parametrize("held", [True, False])
def test_clean_exit_with_queued_work(held):
    result = run_with_platform(f"""
        a = torch.randn(256, 256).to("npu")
        if {held}:
            Q.queue_hold()
        outs = [a.clone() for _ in range(200)]
        Q.submit("krinnUnreported", error="never seen")
        if {held}:
            print(Q.queue_pending())
    """)
    assert result.stdout.split() == (["201"] if held else [])
    assert result.stderr == ""
