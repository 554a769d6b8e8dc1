"""Expected entries of the vendor stand-in's call record, shared by the
operator tests that compare every argument a vendor function received."""
import torch

NPU = "npu"
# Vendor dtype codes and the internal format each rank gets.
DTYPE_CODE = {torch.float32: 0, torch.float16: 1, torch.bfloat16: 27, torch.float64: 11}
RANK_FORMAT = {3: 47, 4: 0, 5: 30}


def npu(*shape, dtype=torch.float32):
    return torch.randn(*shape).to(dtype).to(NPU)


def described(name, t):
    """The record entry of a tensor handle describing t."""
    return {"name": name, "kind": "tensor", "null": False, "dtype": DTYPE_CODE[t.dtype], "sizes": list(t.shape),
            "strides": list(t.stride()), "offset": t.storage_offset(), "format": RANK_FORMAT.get(t.dim(), 2),
            "storage_dims": [t.untyped_storage().nbytes() // t.element_size()],
            "data": t.untyped_storage().data_ptr()}


def null(name):
    return {"name": name, "kind": "tensor", "null": True}


def assert_args(entry, expected):
    args = entry["args"]
    assert len(args) == len(expected)
    for position, (got, want) in enumerate(zip(args, expected), start=1):
        assert got == want, f"argument {position}"
