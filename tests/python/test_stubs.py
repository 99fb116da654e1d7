"""The type stubs shipped with the package describe what the module really has."""
import ast
import inspect
import os
import re
import subprocess
import sys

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


def test_stub_all_lists_the_module_names_in_order():
    _, tree = stub_classes()
    assigned = [node.value for node in tree.body if isinstance(node, ast.Assign)
                and [getattr(t, "id", None) for t in node.targets] == ["__all__"]]
    assert len(assigned) == 1
    assert ast.literal_eval(assigned[0]) == _core.__all__


# --- the type checker's view of the installed package ------------------------------------------

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


def readme_python_snippets():
    text = open(README, encoding="utf-8").read()
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


def run_mypy_tool(args, cwd):
    """Runs a mypy tool on the installed package, away from the source tree."""
    pytest.importorskip("mypy", reason="mypy cannot be imported (scripts/test installs it)")
    proc = subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=300)
    return proc.returncode, proc.stdout + proc.stderr


def test_strict_type_check_accepts_the_readme_examples_and_every_public_name(tmp_path):
    snippets = readme_python_snippets()
    assert snippets, "README.md has no python examples"
    files = []
    for i, code in enumerate(snippets):
        path = tmp_path / f"readme_example_{i}.py"
        path.write_text(code, encoding="utf-8")
        files.append(path.name)
    # Every public name imports from the package and has the type of its kind.
    names = tmp_path / "public_names.py"
    names.write_text(
        "import kaldrin\n"
        f"from kaldrin import {', '.join(kaldrin.__all__)}\n"
        "version: str = __version__\n"
        f"masks: list[int] = [{', '.join(n for n in kaldrin.__all__ if n.isupper())}]\n"
        f"classes: list[type] = [{', '.join(n for n in kaldrin.__all__ if n[0].isupper() and not n.isupper())}]\n"
        "public: list[str] = kaldrin.__all__\n",
        encoding="utf-8")
    files.append(names.name)
    code, out = run_mypy_tool(["mypy", "--strict", *files], tmp_path)
    assert code == 0, out


def test_stubs_are_true_to_the_runtime(tmp_path):
    code, out = run_mypy_tool(["mypy.stubtest", "kaldrin"], tmp_path)
    assert code == 0, out
