"""The Python package zeb_ops from the source tree: its wrappers against the
registered schemas and the vendor calls of torch.ops.sorvilsd, the reference
they are documented from, and how the package loads the library."""
import importlib.util
import inspect
import shutil
import subprocess
import sys
import textwrap

import pytest
import torch

import catalogue
import package_smoke
import support

PYTHON_DIR = support.ROOT / "python"
sys.path.insert(0, str(PYTHON_DIR))


@pytest.fixture(scope="module")
def zeb_ops(lib):
    # The library is already loaded by path (the `lib` fixture): the package
    # must use it as it is.
    import zeb_ops
    return zeb_ops


@pytest.fixture(scope="module")
def generator():
    module_spec = importlib.util.spec_from_file_location("gen_operator_docs", support.ROOT / "scripts" / "gen_operator_docs.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def test_every_wrapper_and_typed_signature_matches_its_schema(zeb_ops, generator):
    assert package_smoke.signature_mismatches(zeb_ops) == []
    # What editors and type checkers read.
    stub = type(sys)("zeb_ops_stub")
    exec(compile(generator.STUB.read_text(), str(generator.STUB), "exec"), stub.__dict__)
    stub.__all__ = zeb_ops.__all__
    assert package_smoke.signature_mismatches(stub) == []


def test_signature_check_sees_each_kind_of_difference(zeb_ops):
    # Wrappers with one fault each: the check must name every one.
    def mul_add(a: torch.Tensor, b: torch.Tensor, c: torch.Tensor = None) -> torch.Tensor: ...

    def frequency_regulator(*, freq: int) -> torch.Tensor: ...

    def la_preprocess(query: torch.Tensor, key: torch.Tensor, value: torch.Tensor,
                      align_len: float = 256) -> torch.Tensor: ...

    def adaln(x, scale, shift, weight=None, epsilon=1e-5): ...

    faulty = type("faulty", (), {})()
    for name in zeb_ops.__all__:
        setattr(faulty, name, getattr(zeb_ops, name))
    for fn in (mul_add, frequency_regulator, la_preprocess, adaln):
        setattr(faulty, fn.__name__, fn)
    faulty.__all__ = [n for n in zeb_ops.__all__ if n != "layernorm"]
    problems = package_smoke.signature_mismatches(faulty)
    assert problems == [
        "layernorm: no wrapper",
        "adaln: parameters ['x', 'scale', 'shift', 'weight', 'epsilon']",
        "frequency_regulator.freq: kind KEYWORD_ONLY",
        "la_preprocess.align_len: annotation <class 'float'>, schema int",
        "la_preprocess: return annotation <class 'torch.Tensor'>",
        "mul_add.c: default None, schema <class 'inspect._empty'>",
    ]


def test_reference_covers_every_argument_and_output():
    from zeb_ops import _reference as ref
    registered = {s.name.split("::", 1)[1]: s for s in torch._C._jit_get_all_schemas()
                  if s.name.startswith("sorvilsd::")}
    assert sorted(op.name for op in ref.OPERATORS) == sorted(registered)
    for op in ref.OPERATORS:
        schema = torch._C.parse_schema(op.schema)
        assert "sorvilsd::" + str(schema) == str(registered[op.name]), op.name
        assert [a.name for a in op.args] == [a.name for a in schema.arguments], op.name
        assert all(a.status in (ref.CHECKED, ref.PASSED) for a in op.args), op.name
        assert len(op.outputs) == len(schema.returns), op.name


def test_committed_reference_and_wrappers_equal_their_rendering(generator):
    ref = generator.load_reference()
    assert generator.DOC.read_text() == ref.markdown(), "docs/operators.md is stale: run scripts/gen_operator_docs.py"
    for path, text in ((generator.OPS, generator.ops_source(ref)), (generator.STUB, generator.stub_source(ref))):
        assert path.read_text() == text, f"{path.name} is stale: run scripts/gen_operator_docs.py"


def test_each_wrapper_docstring_is_its_reference_entry(zeb_ops):
    from zeb_ops import _reference as ref
    for op in ref.OPERATORS:
        wrapper = getattr(zeb_ops, op.name)
        assert inspect.cleandoc(wrapper.__doc__) == ref.docstring(op.name), op.name
        assert op.schema in (support.ROOT / "docs" / "operators.md").read_text()


def test_each_name_is_the_operator_itself_and_help_shows_its_reference(zeb_ops):
    # A Python function around the overload would cost a call per operator
    # call and hide the operator from torch.compile's view of the program.
    import pydoc
    from zeb_ops import _reference as ref
    for op in ref.OPERATORS:
        assert getattr(zeb_ops, op.name) is getattr(torch.ops.sorvilsd, op.name).default, op.name
        shown = pydoc.render_doc(getattr(zeb_ops, op.name), renderer=pydoc.plaintext)
        assert inspect.cleandoc(ref.docstring(op.name)).split("\n")[0] in shown, op.name
        assert "Raises:" in shown, op.name


def _records(vexa, kernel):
    """The arguments of the kernel's workspace queries, without addresses
    (each call has outputs of its own)."""
    def strip(value):
        if isinstance(value, dict):
            return {k: strip(v) for k, v in value.items() if k != "data"}
        if isinstance(value, list):
            return [strip(v) for v in value]
        return value
    return [strip(entry["args"]) for entry in vexa.calls(kind="query", op=kernel)]


@pytest.mark.parametrize("case", catalogue.CASES, ids=repr)
def test_wrapper_makes_the_same_vendor_call(zeb_ops, calls, case):
    call = case.make("npu")
    case.check(getattr(zeb_ops, case.op)(*call.args, **call.kwargs), call)
    torch.ops.qeltrix.synchronize()
    through_wrapper = _records(calls, case.vendor)
    calls.clear()
    getattr(torch.ops.sorvilsd, case.op)(*call.args, **call.kwargs)
    torch.ops.qeltrix.synchronize()
    assert through_wrapper == _records(calls, case.vendor) != []


def _child(code, cwd):
    """A fresh interpreter in `cwd`, outside the repository."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def test_import_loads_the_library_from_any_directory(tmp_path):
    result = _child(f"""
        import sys
        sys.path.insert(0, {str(PYTHON_DIR)!r})
        import torch, zeb_ops
        from zeb_ops import _version
        assert zeb_ops.__version__ == _version.__version__
        assert zeb_ops.library_path() == {str(support.LIBRARY)!r}, zeb_ops.library_path()
        a = torch.arange(24.0).reshape(2, 3, 4)
        c = torch.ones(2, 1, 4)
        assert torch.equal(zeb_ops.mul_add(a.to("npu"), a.to("npu"), c.to("npu")).cpu(), a + a)
        print(len(zeb_ops.__all__))
        """, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["18"]


def test_import_after_loading_by_path_keeps_that_library(tmp_path):
    # The C++ users' route: load by path, then import the package too. A
    # second load would define the namespace twice.
    # A copy elsewhere (torch resolves symbolic links), its dependencies
    # beside it.
    copy = tmp_path / "lib"
    copy.mkdir()
    shutil.copy(support.LIBRARY, copy)
    for lib in support.LIB_DIR.glob("*.so"):
        if lib.name != support.LIBRARY.name:
            (copy / lib.name).symlink_to(lib)
    result = _child(f"""
        import sys
        sys.path.insert(0, {str(PYTHON_DIR)!r})
        import torch
        torch.ops.load_library({str(copy / "libZEBExtensionOPS.so")!r})
        import zeb_ops
        print(zeb_ops.library_path())
        print(zeb_ops.frequency_regulator(1800).cpu().item())
        """, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(copy / "libZEBExtensionOPS.so"), "1800"]
