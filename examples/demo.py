"""Loads the operator library on the simulated `npu` device, lists its
operators and runs mul_add, checking it against the same arithmetic on the CPU.

    .venv/bin/python examples/demo.py      # from a source checkout, after scripts/setup.sh
    python examples/demo.py                # with the zeb-ops package installed
"""
import os
import sys
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]
if (_ROOT / "python" / "zeb_ops" / "__init__.py").is_file() and \
        (Path(os.environ.get("ZEB_BUILD_DIR", _ROOT / "build")) / "lib" / "libZEBExtensionOPS.so").is_file():
    sys.path.insert(0, str(_ROOT / "python"))  # a source checkout with its build; else the installed package

import torch  # noqa: E402

import zeb_ops  # noqa: E402  (loads the library: torch.ops.sorvilsd)


def main():
    print(f"zeb_ops {zeb_ops.__version__} ({zeb_ops.library_path()})")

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
