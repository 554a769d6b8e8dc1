"""The sorvilsd operators for diffusion-model inference on the npu device.

    import torch, zeb_ops
    out = zeb_ops.mul_add(a, b, c)          # or torch.ops.sorvilsd.mul_add(a, b, c)

Importing the package loads libZEBExtensionOPS.so from inside the package
(with the platform libraries it links against), which registers
torch.ops.sorvilsd.*. Each operator is here under its name: its overload
torch.ops.sorvilsd.<name>.default itself, with its reference as docstring
(docs/operators.md holds the same text) and its typed signature.
"""
import os
from pathlib import Path

import torch

from ._version import __version__

_HERE = Path(__file__).resolve().parent
_LIBRARY = "libZEBExtensionOPS.so"


def _registered() -> bool:
    return bool(torch._C._jit_get_schemas_for_operator("sorvilsd::mul_add"))


def _mapped_path():
    """The file of the loaded library, as the process maps it (a library
    loaded by dlopen or ctypes, not through torch.ops.load_library)."""
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.rstrip("\n").split(maxsplit=5)[-1]
                if os.path.basename(path) == _LIBRARY:
                    return path
    except OSError:
        pass
    return None


def _bundled_path() -> Path:
    """The library of this package: lib/ of an installed wheel or, in a source
    checkout (python/zeb_ops of the repository), the build tree's lib/."""
    bundled = _HERE / "lib" / _LIBRARY
    if bundled.is_file():
        return bundled
    root = _HERE.parents[1]
    if (root / "csrc" / "plugin").is_dir():
        build = Path(os.environ.get("ZEB_BUILD_DIR", root / "build"))
        candidate = build / "lib" / _LIBRARY
        if candidate.is_file():
            return candidate.resolve()
    raise ImportError(f"zeb_ops: {_LIBRARY} is not in {bundled.parent}; reinstall the package "
                      "(or, in a source checkout, build it: scripts/setup.sh)")


def library_path() -> str:
    """The path of the operator library that registers torch.ops.sorvilsd:
    the one loaded (also when it was loaded by path before this package was
    imported), else the package's own."""
    for path in torch.ops.loaded_libraries:
        if os.path.basename(path) == _LIBRARY:
            return str(path)
    if _registered():
        mapped = _mapped_path()
        if mapped:
            return mapped
    return str(_bundled_path())


# A library already loaded by path (torch.ops.load_library or dlopen) is used
# as it is: loading a second copy would define the namespace twice.
if not _registered():
    torch.ops.load_library(str(_bundled_path()))

# Fake and effect registrations for torch.compile of the two operators that
# may take no tensor.
from . import _compile  # noqa: E402

_compile.register()

from ._ops import *  # noqa: E402,F401,F403
from ._ops import __all__ as _op_names  # noqa: E402

__all__ = ["__version__", "library_path", *_op_names]
