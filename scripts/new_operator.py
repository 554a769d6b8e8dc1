#!/usr/bin/env python3
"""Starts a new operator in the five places CONTRIBUTING.md lists ("Adding an
operator"), then regenerates what follows from its declaration.

    .venv/bin/python scripts/new_operator.py NAME [--pair krinnName]

The operator it writes works end to end: NAME(Tensor x, float scale=1.0) ->
Tensor, whose vendor pair (krinn + NAME in CamelCase unless --pair says
otherwise) receives x, scale and the output and computes out = x * scale on
the vendor stand-in. Replace the schema, checks, vendor call, stand-in,
reference text and tests with the operator's own.
"""
import argparse
import re
import subprocess
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DECLARATIONS = ROOT / "csrc" / "plugin" / "operators.toml"
REFERENCE = ROOT / "python" / "zeb_ops" / "_reference.py"
CATALOGUE = ROOT / "tests" / "python" / "catalogue.py"
# Operators go into the declarations before this line.
DECLARATIONS_END = "# Pairs of the vendor stand-in only, for the invocation frame's own tests."


def camel(name):
    return "".join(part.capitalize() for part in name.split("_"))


def pair_stem(pair):
    """A stand-in source's name: the pair's, without krinn, in snake case."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", pair[len("krinn"):]).lower()


def source(name, pair):
    constant = f"{name.upper()}_OP_NAME"
    return f"""\
// {name}: out = x * scale, shaped and typed like x, computed by {pair}.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/outputs.h"

namespace zeb {{

namespace {{
constexpr char {constant}[] = "{pair}";
}}  // namespace

namespace infer {{
// Checks and output of both kernels. It bears the device kernel's name
// because a failing check reports the function it sits in.
template <class Outputs>
at::Tensor {name}_impl_npu(const at::Tensor& x, double scale) {{
    TORCH_CHECK(x.dim() >= 1, "{name}: x must have at least 1 dimension, got ", x.dim(), "D");
    return Outputs::Empty(Outputs::Sizes(x), x.options(), Outputs::Format(x));
}}
}}  // namespace infer

at::Tensor {name}_impl_npu(const at::Tensor& x, double scale) {{
    at::Tensor out = infer::{name}_impl_npu<NpuOutputs>(x, scale);
    EXEC_NPU_CMD<{constant}>(x, scale, out);
    return out;
}}

at::Tensor {name}_meta(const at::Tensor& x, double scale) {{
    return infer::{name}_impl_npu<MetaOutputs>(x, scale);
}}

}}  // namespace zeb
"""


def declaration(name, pair):
    return f"""\
[[operator]]
name = "{name}"
implementation = "{name}_impl_npu"
comment = "x times scale."
schema = "{name}(Tensor x, float scale=1.0) -> Tensor"

[[operator.pair]]
name = "{pair}"
query = "const kriTensor* x, double scale, const kriTensor* out"

"""


def stand_in(pair):
    return f"""\
// {pair}: out = x * scale, element by element.
#include "core/vexa_op.h"

VEXA_QUERY({pair}, const kriTensor* x, double scale, const kriTensor* out) {{
    VEXA_RECORD(q).arg("x", x).arg("scale", scale).arg("out", out);
    const vexa::View X = q.view("x", x), O = q.view("out", out);
    q.checkDtype(X, vexa::kFloatTypes);
    q.checkAccessible(X);
    q.checkAccessible(O);
    q.check(O.sizes == X.sizes, "out must have the sizes of x ", X.sizes, ", got ", O.sizes);
    return q.accept(0, [X, O, scale](vexa::LaunchContext&) {{
        for (int64_t i = 0; i < X.numel; ++i)
            O.set(i, X.get(i) * scale);
    }});
}}

VEXA_LAUNCH({pair})
"""


def reference_entry(name):
    return f"""\
    Op(
        name="{name}",
        purpose="`x * scale`, shaped and typed like `x`",
        summary="Multiplies x by scale. The library checks x's rank and allocates an output like x.",
        args=(
            Arg("x", CHECKED, "The input; its sizes, dtype, device and internal format define the output.",
                "at least 1 dimension", "the kernel's", "1 dimension or more"),
            Arg("scale", PASSED, "The factor."),
        ),
        outputs=(Out("out", "x's shape", "x's dtype", "x's device", "x * scale"),),
        errors=(Err("RuntimeError", "{name}: x must have at least 1 dimension, got 0D", "x is a scalar tensor "
                    "(nothing allocated)"),),
    ),
"""


def catalogue_functions(name):
    return f"""\
def _{name}(r, device):
    return [r(2, 3)], {{"scale": 0.5}}


def _{name}_expected(call):
    return [((2, 3), torch.float32, call.host["arg0"].double() * 0.5)]


"""


def test_module(name, pair):
    return f'''\
"""{name}: its check, its result and what the vendor operator receives."""
import pytest
import torch

from records import NPU, assert_args, described, f64, npu


def test_scalar_input_is_refused(lib, calls):
    with pytest.raises(RuntimeError) as err:
        lib.{name}(torch.tensor(1.0, device=NPU))
    assert str(err.value) == "{name}: x must have at least 1 dimension, got 0D"
    assert calls.calls() == []


def test_result_and_vendor_arguments(lib, calls, queue_mode):
    x = npu(2, 3)
    out = lib.{name}(x, 0.5)
    torch.ops.qeltrix.synchronize()
    torch.testing.assert_close(out.cpu(), x.cpu() * 0.5)
    (query,) = calls.calls(kind="query", op="{pair}")
    assert_args(query, [described("x", x), f64("scale", 0.5), described("out", out)])
    assert len(calls.calls(kind="launch", op="{pair}")) == 1
'''


def insert_before(text, marker, addition, what):
    index = text.find(marker)
    if index < 0:
        sys.exit(f"new_operator.py: {what}: cannot find {marker!r}")
    return text[:index] + addition + text[index:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("name", help="the operator's name, in snake case")
    parser.add_argument("--pair", help="the vendor pair's name (default: krinn + the name in CamelCase)")
    args = parser.parse_args()
    name = args.name
    pair = args.pair or "krinn" + camel(name)
    if not re.fullmatch(r"[a-z][a-z0-9_]*", name):
        sys.exit("new_operator.py: the name is lower-case letters, digits and underscores")
    if not re.fullmatch(r"krinn[A-Z]\w*", pair):
        sys.exit("new_operator.py: a vendor pair's name is krinn followed by a capital letter")
    declared = tomllib.loads(DECLARATIONS.read_text())
    if name in [op["name"] for op in declared.get("operator", [])]:
        sys.exit(f"new_operator.py: {name} is already declared")

    files = {
        ROOT / "csrc" / "plugin" / "ops" / f"{name}.cpp": source(name, pair),
        ROOT / "platform" / "vexa" / "ops" / f"{pair_stem(pair)}.cpp": stand_in(pair),
        ROOT / "tests" / "python" / f"test_{name}.py": test_module(name, pair),
    }
    for path in files:
        if path.exists():
            sys.exit(f"new_operator.py: {path.relative_to(ROOT)} exists")
    for path, text in files.items():
        path.write_text(text)

    DECLARATIONS.write_text(insert_before(DECLARATIONS.read_text(), DECLARATIONS_END, declaration(name, pair),
                                          "operators.toml"))
    reference = REFERENCE.read_text()
    start = reference.index("OPERATORS: Tuple[Op, ...] = (")
    end = reference.index("\n)\n", start) + 1
    REFERENCE.write_text(reference[:end] + reference_entry(name) + reference[end:])
    catalogue = CATALOGUE.read_text()
    catalogue = insert_before(catalogue, "CASES = [\n", catalogue_functions(name), "catalogue.py")
    start = catalogue.index("CASES = [\n")
    end = catalogue.index("\n]\n", start) + 1
    catalogue = catalogue[:end] + f'    Case("{name}", "{pair}", _{name}, _{name}_expected),\n' + catalogue[end:]
    CATALOGUE.write_text(catalogue)

    return subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_operators.py")], check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
