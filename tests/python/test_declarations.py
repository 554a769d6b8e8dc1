"""The operator declarations' reader (scripts/gen_operators.py): what it
refuses, with the message a contributor sees, before anything is generated."""
import importlib.util

import pytest

import support


@pytest.fixture(scope="module")
def generator():
    module_spec = importlib.util.spec_from_file_location("gen_operators", support.ROOT / "scripts" / "gen_operators.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def _operator(name="foo", schema="foo(Tensor x) -> Tensor", extra="", pair='name = "krinnFoo"\nquery = "x"'):
    return (f'[[operator]]\nname = "{name}"\nimplementation = "{name}_impl_npu"\ncomment = "c"\n'
            f'schema = "{schema}"\n{extra}\n[[operator.pair]]\n{pair}\n')


REFUSED = [
    # (declarations, message)
    (_operator(schema="bar(Tensor x) -> Tensor"), "foo: the schema must read 'foo(<arguments>) -> <results>'"),
    (_operator(schema="foo(Tensor x)"), "foo: the schema must read 'foo(<arguments>) -> <results>'"),
    (_operator(schema="foo(Tensor[] xs) -> Tensor"),
     "foo: argument type 'Tensor[]' has no parameter type here (known: Tensor, Tensor?, int, int?, float, float?, "
     "bool, str, str?, int[], int[]?, ScalarType?)"),
    (_operator(schema="foo(Tensor) -> Tensor"), "foo: cannot read the argument 'Tensor'"),
    (_operator(schema="foo(Tensor x) -> (Tensor, int)"), "foo: only tensors are returned here, got '(Tensor, int)'"),
    (_operator(extra='key = ["BackendSelect"]'), "foo: unknown field(s) ['key']"),
    (_operator(pair='name = "krinnFoo"'), "foo: pair: a pair needs 'query'"),
    (_operator(pair='name = "vexaFoo"\nquery = "x"'),
     "foo: pair: vendor function names begin with 'krinn', got 'vexaFoo'"),
    ('[[operator]]\nname = "foo"\nimplementation = "f"\ncomment = "c"\nschema = "foo() -> Tensor"\n',
     "foo: an operator calls at least one vendor pair ([[operator.pair]])"),
    ('[[operator]]\nname = "foo"\ncomment = "c"\nschema = "foo() -> Tensor"\n', "foo: an operator needs 'implementation'"),
    (_operator() + _operator(), "operator declared twice: foo"),
    (_operator() + _operator(name="bar", schema="bar(Tensor x) -> Tensor"), "pair declared twice: krinnFoo"),
]


@pytest.mark.parametrize("declarations,message", REFUSED)
def test_refused(generator, tmp_path, declarations, message):
    path = tmp_path / "operators.toml"
    path.write_text(declarations)
    with pytest.raises(generator.DeclarationError) as err:
        generator.load(path)
    assert str(err.value) == message


def test_keyword_only_marker_keeps_the_parameters_in_place(generator, tmp_path):
    path = tmp_path / "operators.toml"
    path.write_text(_operator(schema="foo(Tensor x, *, int[] ks=[1,2], str? s=None) -> (Tensor, Tensor)"))
    (op,), _ = generator.load(path)
    assert [(a.type, a.name) for a in op.arguments] == [("Tensor", "x"), ("int[]", "ks"), ("str?", "s")]
    assert op.results == 2
