"""The type stubs shipped beside the installed module: the module's `__all__`, its functions in
that order with the module's parameter names, and return types that say what the calls return.
"""

import ast
import collections.abc
import inspect
import typing
from pathlib import Path

import numpy as np
import pytest

import _native
from support.names import ALL_NAMES, INFO_NAMES, MIN_ROWS

INSTALLED = Path(_native.__file__).parent
SOURCE_STUB = Path(__file__).resolve().parents[2] / "src" / "module" / "_native.pyi"


@pytest.fixture(scope="module")
def stub_text():
    path = INSTALLED / "_native.pyi"
    assert path.is_file(), f"no stubs beside {_native.__file__}"
    return path.read_text()


@pytest.fixture(scope="module")
def stub_namespace(stub_text):
    """The stubs run as Python, so their annotations can be resolved into objects."""
    namespace: dict = {}
    exec(compile(stub_text, "_native.pyi", "exec"), namespace)
    return namespace


def test_installed_with_py_typed_and_current(stub_text):
    assert (INSTALLED / "py.typed").is_file()
    # The stub package is the copy mypy reads.
    assert (INSTALLED / "_native-stubs" / "__init__.pyi").read_text() == stub_text
    if SOURCE_STUB.is_file():
        assert stub_text == SOURCE_STUB.read_text(), "installed stubs differ from the source's"


def test_functions_and_parameters_match_module(stub_text):
    tree = ast.parse(stub_text)
    defs = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert [d.name for d in defs] == _native.__all__
    (exported,) = [ast.literal_eval(node.value) for node in tree.body
                   if isinstance(node, ast.AnnAssign) and node.target.id == "__all__"]
    assert exported == _native.__all__
    for d in defs:
        params = inspect.signature(getattr(_native, d.name)).parameters
        assert [a.arg for a in d.args.args] == list(params), d.name
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())
        assert not (d.args.posonlyargs or d.args.kwonlyargs or d.args.vararg or d.args.kwarg)
        assert d.returns is not None and all(a.annotation is not None for a in d.args.args)


def _dtype(array_hint):
    """np.int64 from NDArray[np.int64], i.e. ndarray[shape, dtype[np.int64]]."""
    assert typing.get_origin(array_hint) is np.ndarray
    return typing.get_args(typing.get_args(array_hint)[1])[0]


@pytest.mark.parametrize("name", ALL_NAMES)
def test_declared_types_match_a_call(stub_namespace, name):
    hints = typing.get_type_hints(stub_namespace[name])
    function = getattr(_native, name)
    if name in INFO_NAMES:
        assert hints == {"return": int} and type(function()) is int
        return
    keys = np.arange(MIN_ROWS, dtype=np.int64) % 1000
    values = np.arange(MIN_ROWS).astype(_dtype(hints["values"]))
    multi = "key_cols" in hints
    if multi:
        assert typing.get_origin(hints["key_cols"]) is collections.abc.Sequence
        assert _dtype(typing.get_args(hints["key_cols"])[0]) is np.int64
        result = function([keys, keys], values)
    else:
        assert _dtype(hints["keys"]) is np.int64
        result = function(keys, values)
    assert typing.get_origin(hints["return"]) is tuple
    keys_hint, values_hint = typing.get_args(hints["return"])
    assert type(result) is tuple
    out_keys, out_values = result
    if multi:
        assert typing.get_origin(keys_hint) is list and type(out_keys) is list
        keys_hint = typing.get_args(keys_hint)[0]
    else:
        out_keys = [out_keys]
    assert all(k.dtype == _dtype(keys_hint) for k in out_keys)
    assert out_values.dtype == _dtype(values_hint)
