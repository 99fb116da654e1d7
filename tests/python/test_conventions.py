"""Argument matching, conversions and error texts shared by every method."""
import math
import re

import pytest

from kaldrin import (DataWriterQos, GuardCondition, QueryCondition, ReadCondition, Shape,
                     WaitSet)
from conftest import notes_of


def wait_set():
    return WaitSet()


# (call, exception, exact text)
MATCHING = [
    (lambda: Shape(), TypeError,
     "Shape.__new__() missing 3 required positional arguments: 'color', 'x', and 'y'"),
    (lambda: Shape("a", 1), TypeError, "Shape.__new__() missing 1 required positional argument: 'y'"),
    (lambda: Shape("a", 1, 2, 3, 4), TypeError,
     "Shape.__new__() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda: Shape("a", 1, 2, color="b"), TypeError,
     "Shape.__new__() got multiple values for argument 'color'"),
    (lambda: Shape("a", 1, 2, size=3), TypeError,
     "Shape.__new__() got an unexpected keyword argument 'size'"),
    (lambda: wait_set().wait(), TypeError,
     "WaitSet.wait() missing 1 required positional argument: 'timeout_secs'"),
    (lambda: wait_set().wait(1, 2), TypeError, "WaitSet.wait() takes 1 positional argument but 2 were given"),
    (lambda: wait_set().wait(timeout=1), TypeError, "WaitSet.wait() got an unexpected keyword argument 'timeout'"),
    (lambda: GuardCondition(1), TypeError,
     "GuardCondition.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: DataWriterQos(x=1), TypeError, "DataWriterQos.__new__() got an unexpected keyword argument 'x'"),
    (lambda: DataWriterQos().history_depth(1), TypeError,
     "DataWriterQos.history_depth() takes 0 positional arguments but 1 was given"),
    (lambda: DataWriterQos().set_history("KeepLast"), TypeError,
     "DataWriterQos.set_history() missing 1 required positional argument: 'depth'"),
]


@pytest.mark.parametrize("call,exc,text", MATCHING)
def test_argument_matching(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text
    assert notes_of(e) == []


def test_keywords_and_defaults():
    s = Shape(y=2, x=1, color="RED")
    assert (s.color, s.x, s.y, s.shapesize) == ("RED", 1, 2, 30)
    assert Shape("RED", 1, 2, shapesize=7).shapesize == 7
    rc = ReadCondition(sample_state_mask=1, view_state_mask=1, instance_state_mask=1, state_check_mode="never")
    assert rc.get_trigger_value() is False
    g = GuardCondition()
    g.set_trigger_value(value=True)
    ws = WaitSet()
    ws.attach_guard_condition(gc=g)
    assert ws.wait(timeout_secs=0) == 1


OUT_OF_RANGE = "out of range integral type conversion attempted"

# (call, exception, text pattern or None, parameter named by the note)
CONVERSIONS = [
    # signed 32-bit
    (lambda: Shape("c", 2**31, 0), OverflowError, re.escape(OUT_OF_RANGE), "x"),
    (lambda: Shape("c", 0, -2**31 - 1), OverflowError, re.escape(OUT_OF_RANGE), "y"),
    (lambda: Shape("c", 0, 0, 2**64), OverflowError, None, "shapesize"),
    (lambda: Shape("c", 1.5, 0), TypeError, None, "x"),
    (lambda: Shape("c", "1", 0), TypeError, None, "x"),
    (lambda: Shape("c", 0, 0, None), TypeError, None, "shapesize"),
    # unsigned 32-bit
    (lambda: ReadCondition(-1, 1, 1), OverflowError, re.escape(OUT_OF_RANGE), "sample_state_mask"),
    (lambda: ReadCondition(1, 2**32, 1), OverflowError, re.escape(OUT_OF_RANGE), "view_state_mask"),
    (lambda: ReadCondition(1, 1, 2**70), OverflowError, None, "instance_state_mask"),
    (lambda: ReadCondition(1, 1, 1.0), TypeError, None, "instance_state_mask"),
    # seconds
    (lambda: WaitSet().wait("2"), TypeError, None, "timeout_secs"),
    (lambda: WaitSet().wait(None), TypeError, None, "timeout_secs"),
    # text
    (lambda: Shape(b"RED", 0, 0), TypeError, re.escape("'bytes' object is not an instance of 'str'"), "color"),
    (lambda: Shape(None, 0, 0), TypeError, re.escape("'None' is not an instance of 'str'"), "color"),
    (lambda: Shape("\ud800", 0, 0), UnicodeEncodeError, None, "color"),
    (lambda: ReadCondition(1, 1, 1, 1), TypeError, re.escape("'int' object is not an instance of 'str'"),
     "state_check_mode"),
    # flag: exactly True or False
    (lambda: GuardCondition().set_trigger_value(1), TypeError,
     re.escape("'int' object is not an instance of 'bool'"), "value"),
    (lambda: GuardCondition().set_trigger_value(0), TypeError, None, "value"),
    (lambda: GuardCondition().set_trigger_value(None), TypeError,
     re.escape("'None' is not an instance of 'bool'"), "value"),
    (lambda: GuardCondition().set_trigger_value("True"), TypeError, None, "value"),
    # list of texts
    (lambda: QueryCondition(1, 1, 1, "a = 1", "abc"), TypeError, None, "query_parameters"),
    (lambda: QueryCondition(1, 1, 1, "a = 1", 5), TypeError,
     re.escape("'int' object is not an instance of 'Sequence'"), "query_parameters"),
    (lambda: QueryCondition(1, 1, 1, "a = 1", ["a", 1]), TypeError,
     re.escape("'int' object is not an instance of 'str'"), "query_parameters"),
    # object of a binding class: exactly that class
    (lambda: WaitSet().attach_read_condition(GuardCondition()), TypeError,
     re.escape("'GuardCondition' object is not an instance of 'ReadCondition'"), "rc"),
    (lambda: WaitSet().attach_guard_condition(None), TypeError,
     re.escape("'None' is not an instance of 'GuardCondition'"), "gc"),
    (lambda: WaitSet().attach_query_condition(ReadCondition(1, 1, 1)), TypeError,
     re.escape("'ReadCondition' object is not an instance of 'QueryCondition'"), "qc"),
]


@pytest.mark.parametrize("call,exc,pattern,param", CONVERSIONS)
def test_failed_conversion_keeps_its_error_and_names_the_parameter(call, exc, pattern, param):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    if pattern is not None:
        assert re.fullmatch(pattern, str(e.value)), str(e.value)
    assert notes_of(e) == [f"while processing '{param}'"]


def test_first_failing_parameter_in_signature_order_is_reported():
    with pytest.raises(TypeError) as e:
        Shape(1, "x", "y")
    assert notes_of(e) == ["while processing 'color'"]


def test_accepted_integer_forms():
    class Index:
        def __index__(self):
            return 7

    s = Shape("c", True, Index(), 2**31 - 1)
    assert (s.x, s.y, s.shapesize) == (1, 7, 2**31 - 1)
    assert Shape("c", -2**31, 0).x == -2**31
    rc = ReadCondition(4294967295, 0, 1)
    assert rc.get_sample_state_mask() == 4294967295


def test_numpy_scalars(np):
    g = GuardCondition()
    g.set_trigger_value(np.bool_(True))
    assert g.get_trigger_value() is True
    g.set_trigger_value(np.True_ & np.False_)
    assert g.get_trigger_value() is False
    qos = DataWriterQos()
    qos.set_presentation("Topic", np.bool_(True), np.bool_(False))
    qos.set_writer_data_lifecycle(np.bool_(False))
    assert Shape("c", np.int32(-3), np.int64(4)).x == -3
    with pytest.raises(TypeError) as e:
        g.set_trigger_value(np.int8(1))
    assert notes_of(e) == ["while processing 'value'"]


# Timeouts: refused before anything waits.
@pytest.mark.parametrize("value,text", [
    (-1, "cannot convert float seconds to Duration: value is negative"),
    (-1e-300, "cannot convert float seconds to Duration: value is negative"),
    (math.nan, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (-math.inf, "cannot convert float seconds to Duration: value is negative"),  # the sign is checked first
    (2.0**64, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (10**30, "cannot convert float seconds to Duration: value is either too big or NaN"),
])
def test_refused_timeouts(value, text):
    ws = WaitSet()
    g = GuardCondition()
    g.set_trigger_value(True)
    ws.attach_guard_condition(g)
    with pytest.raises(ValueError) as e:
        ws.wait(value)
    assert str(e.value) == text
    assert notes_of(e) == []
    assert ws.wait(0) == 1  # the wait set stayed idle


@pytest.mark.parametrize("value", [0, 0.0, -0.0, 1e-12, 2])
def test_accepted_timeouts(value):
    ws = WaitSet()
    g = GuardCondition()
    g.set_trigger_value(True)
    ws.attach_guard_condition(g)
    assert ws.wait(value) == 1


def test_a_timeout_is_a_timeout_error_not_a_runtime_error():
    with pytest.raises(TimeoutError) as e:
        WaitSet().wait(0)
    assert str(e.value) == "dds timeout"
    assert e.value.args == ("dds timeout",)
    assert not isinstance(e.value, RuntimeError)
