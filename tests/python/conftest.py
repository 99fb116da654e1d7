import pytest

try:
    import numpy
except ImportError:  # numpy cannot be imported here: the NumPy cases are skipped
    numpy = None


@pytest.fixture
def np():
    if numpy is None:
        pytest.skip("numpy cannot be imported")
    return numpy


def notes_of(excinfo):
    return list(getattr(excinfo.value, "__notes__", []))
