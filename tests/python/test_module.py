import inspect

import pytest

import kaldrin
from kaldrin import _core

CLASSES = [
    "DomainParticipantFactory", "DomainParticipant", "BytesTopic", "ShapeTopic", "Publisher",
    "Subscriber", "BytesWriter", "BytesReader", "Shape", "ShapeWriter", "ShapeReader",
    "GuardCondition", "WaitSet", "DataWriterQos", "DataReaderQos", "DataWriterListener",
    "DataReaderListener", "ReadCondition", "QueryCondition",
]
CONSTANTS = [
    ("SAMPLE_STATE_NOT_READ", 1), ("SAMPLE_STATE_READ", 2), ("SAMPLE_STATE_ANY", 3),
    ("VIEW_STATE_NEW", 1), ("VIEW_STATE_NOT_NEW", 2), ("VIEW_STATE_ANY", 3),
    ("INSTANCE_STATE_ALIVE", 1), ("INSTANCE_STATE_NOT_ALIVE_DISPOSED", 2),
    ("INSTANCE_STATE_NOT_ALIVE_NO_WRITERS", 4), ("INSTANCE_STATE_NOT_ALIVE", 6),
    ("INSTANCE_STATE_ANY", 7),
]
WITHOUT_CONSTRUCTOR = CLASSES[:8] + ["ShapeWriter", "ShapeReader"]
NO_ARGUMENT_CONSTRUCTORS = ["GuardCondition", "WaitSet", "DataWriterQos", "DataReaderQos",
                            "DataWriterListener", "DataReaderListener"]


def test_all_lists_the_31_names_in_registration_order():
    expected = CLASSES + [name for name, _ in CONSTANTS] + ["__version__"]
    assert _core.__all__ == expected
    assert kaldrin.__all__ == expected
    for name in expected:
        assert getattr(kaldrin, name) is getattr(_core, name)


def test_constants_and_version():
    for name, value in CONSTANTS:
        assert getattr(_core, name) == value and type(getattr(_core, name)) is int, name
    assert _core.__version__ == "1.0.0-rc.3"
    assert _core.INSTANCE_STATE_NOT_ALIVE == (_core.INSTANCE_STATE_NOT_ALIVE_DISPOSED
                                              | _core.INSTANCE_STATE_NOT_ALIVE_NO_WRITERS)


def test_module_carries_nothing_but_its_names_and_the_import_machinery():
    public = {n for n in vars(_core) if not (n.startswith("__") and n.endswith("__"))}
    assert public == set(CLASSES) | {name for name, _ in CONSTANTS}


@pytest.mark.parametrize("name", CLASSES)
def test_class_conventions(name):
    cls = getattr(_core, name)
    assert cls.__module__ == "kaldrin_py"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__eq__ is object.__eq__ and cls.__hash__ is object.__hash__


@pytest.mark.parametrize("name", WITHOUT_CONSTRUCTOR)
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError) as e:
        getattr(_core, name)()
    assert str(e.value) == f"cannot create 'kaldrin_py.{name}' instances"


@pytest.mark.parametrize("name", NO_ARGUMENT_CONSTRUCTORS)
def test_instances_have_no_attribute_dictionary(name):
    obj = getattr(_core, name)()
    with pytest.raises(AttributeError):
        obj.not_declared = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(obj)


def test_signatures_and_docstrings():
    assert str(inspect.signature(_core.Shape)) == "(color, x, y, shapesize=30)"
    assert str(inspect.signature(_core.ReadCondition)) == (
        "(sample_state_mask, view_state_mask, instance_state_mask, state_check_mode='any')")
    assert inspect.signature(_core.QueryCondition).parameters["query_parameters"].default is Ellipsis
    assert str(inspect.signature(_core.WaitSet.wait)) == "(self, /, timeout_secs)"
    assert str(inspect.signature(_core.DataWriterQos.set_reliability)) == (
        "(self, /, kind, max_blocking_time_secs)")
    assert _core.GuardCondition.__doc__ == "Python wrapper around `GuardCondition`."
    assert _core.WaitSet.__doc__ == "Python wrapper around `WaitSet`."
    assert _core.WaitSet.wait.__doc__ == "Wait — returns the number of triggered conditions."
    assert _core.DomainParticipantFactory.__doc__ == "Python wrapper around `DomainParticipantFactory`."
    assert _core.DomainParticipantFactory.__text_signature__ is None
    for name in ["DomainParticipant", "Publisher", "BytesWriter", "DataReaderQos", "DataReaderListener"]:
        assert not getattr(_core, name).__doc__, name
    for name in ["Shape", "DataWriterQos", "DataWriterListener", "ReadCondition", "QueryCondition"]:
        assert getattr(_core, name).__doc__, name
