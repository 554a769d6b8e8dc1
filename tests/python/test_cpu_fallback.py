"""ATen operators without an npu kernel run on the CPU (convolution through
its own route: the device key reaches convolution_overrideable): a diffusion
model's usual operators on npu tensors give the CPU's results, on the
tensors' device, in both queue modes."""
import pytest
import torch

F = torch.nn.functional
DEVICE = "npu:1"  # not the current device: results must follow the tensors


pytestmark = pytest.mark.usefixtures("one_cpu_thread")


def data(*shape, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed + sum(shape)))


def setitem(x, value):
    x = x.clone()
    x[:, ::2] = value
    return x


# name: (function, CPU inputs). Each runs the CPU's own kernel: equal bits.
KERNELS = {
    "conv2d": (lambda x, w, b: F.conv2d(x, w, b, stride=2, padding=1), (data(2, 4, 8, 8), data(6, 4, 3, 3), data(6))),
    "conv2d patch embedding": (lambda x, w, b: F.conv2d(x, w, b, stride=2), (data(1, 4, 8, 8), data(16, 4, 2, 2),
                                                                              data(16))),
    "conv3d": (lambda x, w, b: F.conv3d(x, w, b, stride=(1, 2, 2)), (data(1, 4, 3, 8, 8), data(6, 4, 1, 2, 2),
                                                                     data(6))),
    "conv_transpose2d": (lambda x, w, b: F.conv_transpose2d(x, w, b, stride=2, output_padding=1),
                         (data(1, 4, 5, 5), data(4, 3, 3, 3), data(3))),
    "conv1d grouped": (lambda x, w: F.conv1d(x, w, groups=2, padding=1), (data(1, 4, 9), data(4, 2, 3))),
    "interpolate nearest": (lambda x: F.interpolate(x, scale_factor=2, mode="nearest"), (data(1, 2, 3, 3),)),
    "interpolate bilinear": (lambda x: F.interpolate(x, size=(5, 7), mode="bilinear"), (data(1, 2, 3, 3),)),
    "gelu tanh": (lambda x: F.gelu(x, approximate="tanh"), (data(3, 7),)),
    "silu": (F.silu, (data(3, 7),)),
    "softmax": (lambda x: x.softmax(-1), (data(3, 7),)),
    "linear": (F.linear, (data(3, 7), data(5, 7), data(5))),
    "cat": (lambda a, b: torch.cat([a, b], 1), (data(2, 3), data(2, 4))),
    "index with a tensor": (lambda x, i: x[i], (data(5, 3), torch.tensor([4, 0, 2]))),
    "index with a mask": (lambda x: x[x > 0], (data(4, 4),)),
    "index_put": (lambda x, i, v: x.index_put((i,), v), (data(5, 3), torch.tensor([4, 0]), data(2, 3))),
    "slice assignment": (setitem, (data(3, 6), data(3, 3))),
}


@pytest.mark.parametrize("name", list(KERNELS))
def test_equal_to_the_cpu(lib, queue_mode, name):
    function, inputs = KERNELS[name]
    out = function(*(t.to(DEVICE) for t in inputs))
    assert out.device == torch.device(DEVICE)
    assert torch.equal(out.cpu(), function(*inputs))


# PyTorch decomposes these for devices without a kernel of their own
# (scaled_dot_product_attention into its math form, group_norm and
# layer_norm into var_mean and friends); every piece runs on the CPU: equal
# to the CPU's fused kernels to float32 rounding.
DECOMPOSED = {
    "scaled_dot_product_attention": (lambda q, k, v: F.scaled_dot_product_attention(q, k, v),
                                     (data(1, 2, 5, 8), data(1, 2, 6, 8), data(1, 2, 6, 8, seed=1))),
    "scaled_dot_product_attention with a mask": (
        lambda q, k, v, m: F.scaled_dot_product_attention(q, k, v, attn_mask=m),
        (data(1, 2, 5, 8), data(1, 2, 6, 8), data(1, 2, 6, 8, seed=1), data(5, 6) > 0)),
    "group_norm": (lambda x, w, b: F.group_norm(x, 2, w, b), (data(2, 4, 5, 5), data(4), data(4))),
    "layer_norm": (lambda x, w, b: F.layer_norm(x, (7,), w, b), (data(3, 7), data(7), data(7))),
}


@pytest.mark.parametrize("name", list(DECOMPOSED))
def test_decomposed_close_to_the_cpu(lib, queue_mode, name):
    function, inputs = DECOMPOSED[name]
    out = function(*(t.to(DEVICE) for t in inputs))
    assert out.device == torch.device(DEVICE)
    torch.testing.assert_close(out.cpu(), function(*inputs), rtol=1e-6, atol=1e-6)


# Gradients: convolution's backward reaches convolution_backward_overrideable.
# The weight gradient sums over the batch and the positions in an order the
# CPU kernel picks by its thread count, and the autograd engine runs a
# device's backward on a thread of its own: equal to float32 rounding.
GRADIENTS = {
    "conv2d": (lambda x, w, b: F.conv2d(x, w, b, padding=1), (data(2, 3, 5, 5), data(4, 3, 3, 3), data(4))),
    "conv3d": (lambda x, w, b: F.conv3d(x, w, b, stride=2), (data(1, 2, 4, 4, 4), data(3, 2, 2, 2, 2), data(3))),
    "conv_transpose2d grouped": (lambda x, w, b: F.conv_transpose2d(x, w, b, stride=2, groups=2),
                                 (data(1, 4, 3, 3), data(4, 3, 2, 2), data(6))),
}


@pytest.mark.parametrize("name", list(GRADIENTS))
def test_gradients_equal_to_the_cpu(lib, queue_mode, name):
    function, inputs = GRADIENTS[name]
    host = [t.clone().requires_grad_() for t in inputs]
    device = [t.to(DEVICE).requires_grad_() for t in inputs]
    function(*host).square().sum().backward()
    function(*device).square().sum().backward()
    for h, d in zip(host, device):
        assert d.grad.device == torch.device(DEVICE)
        torch.testing.assert_close(d.grad.cpu(), h.grad)


@pytest.mark.parametrize("weight_device", ["cpu", "npu:0"])
def test_convolution_refuses_tensors_of_another_device(lib, queue_mode, weight_device):
    with pytest.raises(RuntimeError) as err:
        F.conv2d(data(1, 2, 4, 4).to(DEVICE), data(3, 2, 2, 2).to(weight_device))
    assert str(err.value) == ("Expected all tensors to be on the same device, but found at least two devices, "
                              f"{DEVICE} and {weight_device}!")
