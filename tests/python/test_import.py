import subprocess
import sys

import kaldrin
from kaldrin import _core


def test_version_is_exposed_by_the_package_and_the_module():
    assert kaldrin.__version__ == "1.0.0-rc.3"
    assert _core.__version__ == "1.0.0-rc.3"


def test_extension_is_built_for_the_stable_abi():
    assert _core.__file__.endswith("_core.abi3.so")


def test_extension_exports_only_its_entry_point():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _core.__file__],
        check=True, capture_output=True, text=True,
    ).stdout
    exported = {line.split()[-1] for line in out.splitlines()
                if line.split() and line.split()[-2] in {"T", "D", "B", "W", "V", "R"}}
    assert exported == {"PyInit__core"}, exported


def test_package_imports_in_a_fresh_interpreter():
    out = subprocess.run([sys.executable, "-c", "import kaldrin; print(kaldrin.__version__)"],
                         check=True, capture_output=True, text=True).stdout
    assert out.strip() == "1.0.0-rc.3"
