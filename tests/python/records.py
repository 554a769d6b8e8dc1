"""Expected entries of the vendor stand-in's call record, shared by the
operator tests that compare every argument a vendor function received."""
import torch

from codes import DTYPE_CODE, KRI_DT_FLOAT4_E2M1, KRI_FORMAT_ND, RANK_FORMAT

NPU = "npu"
# The code of a byte tensor requested as float4_e2m1fn_x2.
FLOAT4_CODE = KRI_DT_FLOAT4_E2M1


def npu(*shape, dtype=torch.float32):
    return torch.randn(*shape).to(dtype).to(NPU)


def described(name, t, code=None):
    """The record entry of a tensor handle describing t; `code` is the dtype
    code when a request replaces t's own."""
    dtype = DTYPE_CODE[t.dtype] if code is None else code
    return {"name": name, "kind": "tensor", "null": False, "dtype": dtype, "sizes": list(t.shape),
            "strides": list(t.stride()), "offset": t.storage_offset(), "format": RANK_FORMAT.get(t.dim(), KRI_FORMAT_ND),
            "storage_dims": [t.untyped_storage().nbytes() // t.element_size()],
            "data": t.untyped_storage().data_ptr()}


def described_4bit(name, t):
    """The entry of a contiguous byte tensor of two 4-bit values per byte:
    counted in 4-bit elements, the last size doubled."""
    assert t.dtype == torch.uint8 and t.is_contiguous()
    sizes = list(t.shape[:-1]) + [2 * t.shape[-1]]
    entry = described(name, t, FLOAT4_CODE)
    entry.update(sizes=sizes, strides=list(torch.empty(sizes, device="meta").stride()),
                 storage_dims=[2 * t.untyped_storage().nbytes()])
    return entry


def null(name):
    return {"name": name, "kind": "tensor", "null": True}


def i64(name, v):
    return {"name": name, "kind": "int64", "value": v}


def f64(name, v):
    return {"name": name, "kind": "double", "value": v}


def flag(name, v):
    return {"name": name, "kind": "bool", "value": v}


def text(name, v):
    return {"name": name, "kind": "string", "null": False, "value": v}


def ints(name, values):
    return {"name": name, "kind": "int_array", "null": False, "values": list(values)}


def null_ints(name):
    return {"name": name, "kind": "int_array", "null": True}


def assert_args(entry, expected):
    args = entry["args"]
    assert len(args) == len(expected)
    for position, (got, want) in enumerate(zip(args, expected), start=1):
        assert got == want, f"argument {position}"
