"""Smoke test of an installed zeb_ops (a wheel in a fresh environment): run by
path from a directory outside the repository, with the environment's python.

    cd /tmp && /path/to/venv/bin/python <repo>/tests/python/package_smoke.py

With --library PATH --platform PREFIX it checks a library built against an
installed platform instead (-DZEB_PLATFORM_ROOT=PREFIX): loaded by path, it
must bring in the platform libraries of PREFIX/lib, and every operator runs.

Checks that the package is the installed one, that it loaded its own library,
that every operator has a wrapper whose signature equals the registered
schema, and runs every operator through its wrapper with one valid call
(catalogue.py, beside this file), checking shapes, dtypes, the device and,
where the simulator computes, the values (mul_add among them).

Also imported by test_package.py for `signature_mismatches`.
"""
import inspect
import sys
import typing
from pathlib import Path

import torch

_SCALARS = {"int": int, "float": float, "bool": bool, "str": str}


def _annotation(arg):
    """The Python annotation the schema argument's type asks for."""
    text = str(arg.real_type)
    optional = text.startswith("Optional[")
    if optional:
        text = text[len("Optional["):-1]
    base = {"Tensor": torch.Tensor, "List[int]": typing.Sequence[int], "ScalarType": torch.dtype}.get(
        text, _SCALARS.get(text))
    return typing.Optional[base] if optional else base


def _returns(schema):
    n = len(schema.returns)
    return torch.Tensor if n == 1 else typing.Tuple[tuple([torch.Tensor] * n)]


def signature_mismatches(module):
    """Differences between the wrappers of `module` and the sorvilsd schemas
    registered in this process: [] when every operator has a wrapper of the
    same parameter names, order, kinds, defaults and types."""
    schemas = {s.name.split("::", 1)[1]: s for s in torch._C._jit_get_all_schemas()
               if s.name.startswith("sorvilsd::")}
    problems = []
    wrappers = set(getattr(module, "__all__", ()))
    for name in sorted(set(schemas) ^ (wrappers - {"__version__", "library_path"})):
        problems.append(f"{name}: {'no wrapper' if name in schemas else 'no operator'}")
    for name, schema in sorted(schemas.items()):
        fn = getattr(module, name, None)
        if fn is None:
            continue
        params = list(inspect.signature(fn).parameters.values())
        if [p.name for p in params] != [a.name for a in schema.arguments]:
            problems.append(f"{name}: parameters {[p.name for p in params]}")
            continue
        for p, a in zip(params, schema.arguments):
            kind = inspect.Parameter.KEYWORD_ONLY if a.kwarg_only else inspect.Parameter.POSITIONAL_OR_KEYWORD
            if p.kind != kind:
                problems.append(f"{name}.{p.name}: kind {p.kind}")
            want = a.default_value if a.has_default_value() else inspect.Parameter.empty
            got = list(p.default) if isinstance(p.default, tuple) else p.default
            if got != want or type(got) is not type(want):
                problems.append(f"{name}.{p.name}: default {p.default!r}, schema {want!r}")
            if p.annotation != _annotation(a):
                problems.append(f"{name}.{p.name}: annotation {p.annotation}, schema {a.real_type}")
        if inspect.signature(fn).return_annotation != _returns(schema):
            problems.append(f"{name}: return annotation {inspect.signature(fn).return_annotation}")
    return problems


def _run_catalogue(lib):
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import catalogue
    for case in catalogue.CASES:
        call = case.make("npu")
        case.check(call.run(lib), call)
    return len(catalogue.CASES)


def check_platform_root(library, prefix):
    torch.ops.load_library(library)
    platform = Path(prefix).resolve() / "lib"
    mapped = {Path(line.split()[-1]) for line in open("/proc/self/maps") if line.rstrip().endswith(".so")}
    for name in ("libqeltrix.so", "libtevrancl.so", "libzelmar.so", "libvexa.so"):
        where = [p for p in mapped if p.name == name]
        assert [p.parent.resolve() for p in where] == [platform], f"{name} loaded from {where}, not {platform}"
    n = _run_catalogue(torch.ops.sorvilsd)
    print(f"{library} against {prefix}: {n} operators ran")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--library" and sys.argv[3] == "--platform":
        return check_platform_root(sys.argv[2], sys.argv[4])
    here = Path(__file__).resolve().parent
    import zeb_ops
    package = Path(zeb_ops.__file__).resolve().parent
    assert here.parents[1] not in package.parents, f"zeb_ops imported from the repository: {package}"
    library = Path(zeb_ops.library_path())
    assert library.parent == package / "lib", f"library loaded from {library}, not from {package / 'lib'}"
    from importlib.metadata import version
    assert zeb_ops.__version__ == version("zeb-ops"), (zeb_ops.__version__, version("zeb-ops"))

    problems = signature_mismatches(zeb_ops)
    assert not problems, "\n".join(problems)

    n = _run_catalogue(zeb_ops)
    print(f"zeb_ops {zeb_ops.__version__} from {package}: {n} operators ran, signatures equal the schemas")


if __name__ == "__main__":
    main()
