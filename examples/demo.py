"""Loads the operator library on the simulated `npu` device, lists its
operators and runs mul_add, checking it against the same arithmetic on the CPU."""
from pathlib import Path

import torch

LIB = Path(__file__).resolve().parents[1] / "build" / "lib" / "libZEBExtensionOPS.so"


def main():
    torch.ops.load_library(str(LIB))

    schemas = sorted((s for s in torch._C._jit_get_all_schemas() if s.name.startswith("sorvilsd::")),
                     key=lambda s: s.name)
    print(f"{len(schemas)} operators in sorvilsd:")
    for schema in schemas:
        print("  ", schema)

    a = torch.randn(2, 16, 64)
    b = torch.randn(2, 16, 64)
    c = torch.randn(2, 1, 64)
    out = torch.ops.sorvilsd.mul_add(a.to("npu"), b.to("npu"), c.to("npu"))
    print(f"\nmul_add on {out.device}: shape {tuple(out.shape)}, dtype {out.dtype}")
    expected = a + b * c
    torch.testing.assert_close(out.cpu(), expected)
    print("matches a + b * c computed on the CPU")


if __name__ == "__main__":
    main()
