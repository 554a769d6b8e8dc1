"""What torch.compile and torch.export need from Python for the two
operators that take no input tensor.

Every operator has a Meta kernel in the library, which fake tensors use to
run the operator's checks and infer its outputs. For an operator without a
tensor input, fake tensors cannot tell the device of the result from the
inputs, and they take `frequency_regulator` (integers in, one tensor out)
for a factory function. The rules registered here run the library's Meta
kernel (same checks, same messages, same output sizes and dtype) and put the
fake result on the device the real call uses: the device of the call's
device tensors, else the current device.

`frequency_regulator` acts on the device, so it is also marked as an
operator with an ordered side effect: a compiled function calls it on every
call, in program order, whether or not its result is used.

`register()` needs the operator library loaded; calling it again does
nothing.
"""
import torch
from torch._library.effects import EffectType
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.utils import _pytree as pytree

__all__ = ["register"]

NAMESPACE = "sorvilsd"
TENSORLESS_OPERATORS = ("quant_flash_attn_metadata", "frequency_regulator")
ORDERED_OPERATORS = ("frequency_regulator",)

_library = None


def _result_device(flat_args):
    """The device of the real call's result."""
    for arg in flat_args:
        if isinstance(arg, torch.Tensor) and arg.device.type == "npu":
            return arg.device
    return torch.device("npu", torch.npu.current_device())


def _concrete(value):
    # The library's kernels take plain integers; a symbolic one is
    # specialised.
    return int(value) if isinstance(value, torch.SymInt) else value


def _fake_from_meta_kernel(mode, func, types, args, kwargs):
    flat_args = pytree.tree_leaves((args, kwargs))
    args, kwargs = pytree.tree_map_only(torch.SymInt, _concrete, (args, kwargs))
    meta = func.redispatch(torch._C.DispatchKeySet(torch._C.DispatchKey.Meta), *args, **kwargs)
    device = _result_device(flat_args)
    return pytree.tree_map_only(
        torch.Tensor, lambda t: mode.fake_tensor_converter.from_meta_and_device(mode, t, device), meta)


def register():
    """Registers the fake-tensor rules and the side effect (once)."""
    global _library
    if _library is not None:
        return
    library = torch.library.Library(NAMESPACE, "FRAGMENT")
    for name in TENSORLESS_OPERATORS:
        torch.library.register_torch_dispatch(f"{NAMESPACE}::{name}", FakeTensorMode, _fake_from_meta_kernel,
                                              lib=library)
    for name in ORDERED_OPERATORS:
        torch.library._register_effectful_op(f"{NAMESPACE}::{name}", EffectType.ORDERED, lib=library)
    _library = library
