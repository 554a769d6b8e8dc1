"""The simulated `npu` device as Python sees it: names, copies, pinned
memory, the current device, formats, the CPU fallback and autograd."""
import pytest
import torch

import support

Q = None  # torch.ops.qeltrix once loaded


@pytest.fixture(scope="module", autouse=True)
def platform():
    global Q
    support.load_platform()
    Q = torch.ops.qeltrix


@pytest.fixture(autouse=True)
def device_state(platform):
    with support.DeviceState():
        yield


@pytest.mark.parametrize("text,index", [("npu", None), ("npu:0", 0), ("npu:1", 1)])
def test_device_names(text, index):
    d = torch.device(text)
    assert (d.type, d.index, str(d)) == ("npu", index, text)


def host_tensor(layout, dtype, pinned):
    base = (torch.arange(24, dtype=torch.float64).reshape(4, 6) * 1.5).to(dtype)
    if pinned:
        base = base.pin_memory()
    return {"contiguous": base, "transposed": base.t(), "sliced": base[:, 2:5]}[layout]


@pytest.mark.parametrize("device,layout,transfer,dtype", [
    ("npu:0", "contiguous", "blocking", torch.float32),
    ("npu:1", "contiguous", "blocking", torch.float16),
    ("npu", "transposed", "blocking", torch.int32),
    ("npu:1", "sliced", "blocking", torch.float64),
    ("npu:0", "contiguous", "pinned", torch.float32),
    ("npu:1", "sliced", "pinned", torch.bfloat16),
    ("npu:1", "transposed", "pageable", torch.int64),
])
def test_round_trip(device, layout, transfer, dtype):
    src = host_tensor(layout, dtype, pinned=transfer == "pinned")
    non_blocking = transfer != "blocking"
    dev = src.to(device, non_blocking=non_blocking)
    expected_device = torch.device("npu:0") if device == "npu" else torch.device(device)
    assert (dev.device, dev.dtype, dev.shape) == (expected_device, dtype, src.shape)
    assert torch.equal(dev.cpu(), src)
    assert torch.equal(dev[1:].cpu(), src[1:])
    target = torch.zeros(src.shape[1], src.shape[0], dtype=dtype, device=device).t()
    target.copy_(src, non_blocking=non_blocking)
    assert torch.equal(target.cpu(), src)


def test_factories_and_module():
    assert torch.empty(4, device="npu").device == torch.device("npu:0")
    assert torch.zeros(2, 3, device="npu:1").cpu().equal(torch.zeros(2, 3))
    assert torch.arange(5, device="npu").cpu().tolist() == [0, 1, 2, 3, 4]
    t = torch.ones(3).npu()
    assert t.is_npu and not torch.ones(1).is_npu
    assert torch.npu.device_count() == 2 == Q.device_count()


def test_pin_memory_without_device():
    plain = torch.arange(10, dtype=torch.float32)
    assert not plain.is_pinned()
    pinned = plain.pin_memory()
    assert pinned.is_pinned() and pinned.device.type == "cpu"
    assert torch.equal(pinned, plain) and pinned.data_ptr() != plain.data_ptr()
    assert pinned[3:7].is_pinned()
    assert pinned.pin_memory() is pinned
    assert not pinned.clone().is_pinned()
    assert Q.live_bytes(-1) >= pinned.nbytes


@pytest.mark.parametrize("value,dtype", [(2.5, torch.float32), (-7, torch.int64), (True, torch.bool),
                                         (0.25, torch.float16)])
def test_item(value, dtype):
    assert torch.tensor([value, value], dtype=dtype).to("npu:1")[1].item() == value


@pytest.mark.parametrize("device", ["npu:0", "npu:1"])
def test_fallback_computes_on_the_device(device):
    a = torch.arange(6, dtype=torch.float32).reshape(2, 3)
    b = torch.full((2, 3), 0.5)
    total = torch.add(a.to(device), b.to(device), alpha=2)
    assert total.device == torch.device(device)
    assert torch.equal(total.cpu(), a + 2 * b)
    dev = a.to(device)
    ptr = dev.data_ptr()
    dev.mul_(3)
    assert dev.data_ptr() == ptr and torch.equal(dev.cpu(), a * 3)
    assert "device='" + device + "'" in repr(dev)


def test_autograd_through_the_device():
    x = torch.tensor([1.0, 2.0, 3.0], device="npu:1", requires_grad=True)
    (x * x).sum().backward()
    assert x.grad.device == torch.device("npu:1")
    assert torch.equal(x.grad.cpu(), torch.tensor([2.0, 4.0, 6.0]))


def test_current_device_switching():
    assert Q.current_device() == 0
    for index in (1, 0):
        Q.set_device(index)
        assert torch.empty(2, device="npu").device == torch.device("npu", index)
        assert torch.npu.current_device() == index
    torch.npu.set_device("npu:1")
    assert torch.ones(1).to("npu").device == torch.device("npu:1")
    assert torch.empty(1, device="npu:0").device == torch.device("npu:0")
    assert Q.current_device() == 1
    with pytest.raises(RuntimeError) as err:
        Q.set_device(2)
    assert str(err.value) == "Invalid npu device index 2: there are 2 npu devices"


def test_views_share_storage_and_format():
    base = Q.empty_with_format([4, 6], torch.float32, 29, 1)
    assert (base.device, base.shape, base.is_contiguous()) == (torch.device("npu:1"), (4, 6), True)
    views = [base.t(), base[:, 2:5], base.view(24), base.reshape(2, 12), base[3], base.unsqueeze(0).expand(2, 4, 6)]
    for v in views:
        assert v.untyped_storage().data_ptr() == base.untyped_storage().data_ptr()
        assert Q.get_format(v) == 29
    Q.set_format(views[1], 3)
    assert Q.get_format(base) == 3
    assert Q.get_format(base.clone()) == 2
    assert Q.get_format(torch.empty(2)) == 2
    with pytest.raises(RuntimeError) as err:
        Q.set_format(torch.empty(2), 29)
    assert str(err.value) == "set_format: the tensor is not npu memory (device cpu)"


def test_reused_block_starts_with_the_plain_format():
    Q.set_poison_mode("off")
    first = Q.empty_with_format([64], torch.float32, 29, 0)
    ptr = first.data_ptr()
    del first
    again = torch.empty(64, device="npu:0")
    assert again.data_ptr() == ptr
    assert Q.get_format(again) == 2


def test_format_at_an_address():
    Q.set_queue_mode("async")
    base = Q.empty_with_format([4, 6], torch.float32, 29, 1)
    ptr = base.untyped_storage().data_ptr()
    plain = torch.empty(8, device="npu:0")
    assert [Q.format_at(a) for a in (ptr, ptr + 4 * 23, plain.data_ptr())] == [29, 29, 2]
    Q.queue_hold()
    Q.submit("before_the_free")
    del base
    assert Q.pending_bytes(1) == 96  # freed, waiting for the queue: not reused yet
    assert Q.format_at(ptr) == 29
    Q.queue_release()
    host = torch.empty(2)
    for address in (0, host.data_ptr()):
        with pytest.raises(RuntimeError) as err:
            Q.format_at(address)
        assert str(err.value) == f"format_at: no npu block holds address {address}"


def test_other_libraries_get_the_frameworks_no_kernel_error():
    lib = torch.library.Library("adapterpytest", "DEF")
    lib.define("cpu_only(Tensor x) -> Tensor")
    calls = []
    lib.impl("cpu_only", lambda x: calls.append(x) or x.clone(), "CPU")
    x = torch.ones(2, device="npu")
    with pytest.raises(NotImplementedError) as err:
        torch.ops.adapterpytest.cpu_only(x)
    assert str(err.value).startswith(
        "Could not run 'adapterpytest::cpu_only' with arguments from the 'npu' backend. This could be because the "
        "operator doesn't exist for this backend")
    assert calls == []
    assert torch.equal(torch.ops.adapterpytest.cpu_only(torch.ones(2)), torch.ones(2))


@pytest.mark.parametrize("grow", ["tensor", "storage"])
def test_growing_keeps_content_and_format(grow):
    Q.set_poison_mode("poison")  # a block reclaimed too early would read as garbage
    t = torch.arange(6.0).to("npu:1")
    Q.set_format(t, 29)
    Q.queue_hold()
    if grow == "tensor":
        t.resize_(4, 4)
    else:
        t.untyped_storage().resize_(64)
    assert (t.device, Q.get_format(t)) == (torch.device("npu:1"), 29)
    assert t.untyped_storage().nbytes() == 64
    Q.queue_release()
    assert torch.equal(t.cpu().flatten()[:6], torch.arange(6.0))
