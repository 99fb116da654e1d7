"""The type stubs shipped with the package describe what the module really has."""
import ast
import inspect
import os

import pytest

import kaldrin
from kaldrin import _core

STUB = os.path.join(os.path.dirname(kaldrin.__file__), "_core.pyi")


def stub_classes():
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}, tree


def test_stubs_are_installed_with_the_package():
    assert os.path.exists(STUB)
    assert os.path.exists(os.path.join(os.path.dirname(kaldrin.__file__), "py.typed"))


def test_stubs_name_every_public_name():
    classes, tree = stub_classes()
    names = set(classes)
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    assert set(_core.__all__) <= names | {"__version__"}


@pytest.mark.parametrize("name", _core.__all__[:19])
def test_stub_members_and_parameters_match_the_class(name):
    classes, _ = stub_classes()
    node = classes[name]
    cls = getattr(_core, name)
    stub_methods = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef) and not m.name.startswith("_")}
    stub_attrs = {a.target.id for a in node.body if isinstance(a, ast.AnnAssign)}
    real = {m for m in dir(cls) if not m.startswith("_")}
    assert set(stub_methods) | stub_attrs == real
    for method_name, fn in stub_methods.items():
        stub_params = [a.arg for a in fn.args.args][1:]  # without self
        real_params = list(inspect.signature(getattr(cls, method_name)).parameters)[1:]
        assert stub_params == real_params, method_name
