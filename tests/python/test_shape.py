import pytest

from kaldrin import Shape
from conftest import notes_of


def test_defaults_and_representation():
    s = Shape("RED", 1, 2)
    assert s.shapesize == 30
    assert repr(s) == 'Shape(color="RED", x=1, y=2, shapesize=30)'
    assert str(s) == repr(s)
    assert repr(Shape("BLUE", 10, -20)) == 'Shape(color="BLUE", x=10, y=-20, shapesize=30)'
    assert repr(Shape("", -2**31, 0, 0)) == 'Shape(color="", x=-2147483648, y=0, shapesize=0)'


@pytest.mark.parametrize("color,shown", [
    ('a"b', r'"a\"b"'),
    ("a\\b", r'"a\\b"'),
    ("a\nb\tc\rd\0e", r'"a\nb\tc\rd\0e"'),
    ("it's grün", '"it\'s grün"'),
    ("\x7f\x85", r'"\u{7f}\u{85}"'),
    ("e\u0301", r'"e\u{301}"'),          # a combining mark never merges with the quoting
    ("\u200b\u2028\u00a0 ", r'"\u{200b}\u{2028}\u{a0} "'),
    ("\U0001f600", '"\U0001f600"'),
])
def test_color_is_shown_in_debug_quoting(color, shown):
    assert repr(Shape(color, 0, 0)) == f"Shape(color={shown}, x=0, y=0, shapesize=30)"


def test_setters_store_and_refuse():
    s = Shape("RED", 1, 2)
    s.x = 2147483647
    assert s.x == 2147483647
    with pytest.raises(OverflowError) as e:
        s.x = 2147483648
    assert str(e.value) == "out of range integral type conversion attempted"
    assert notes_of(e) == ["while processing 'x'"]
    assert s.x == 2147483647
    with pytest.raises(TypeError) as e:
        s.y = "1"
    assert notes_of(e) == ["while processing 'y'"]
    with pytest.raises(TypeError) as e:
        s.color = 5
    assert notes_of(e) == ["while processing 'color'"]
    with pytest.raises(TypeError):
        s.shapesize = None
    s.color = "BLUE"
    s.shapesize = -1
    assert (s.color, s.x, s.y, s.shapesize) == ("BLUE", 2147483647, 2, -1)


@pytest.mark.parametrize("field", ["color", "x", "y", "shapesize"])
def test_properties_cannot_be_deleted(field):
    s = Shape("RED", 1, 2)
    with pytest.raises(AttributeError) as e:
        delattr(s, field)
    assert str(e.value) == "property has no deleter"


def test_property_docstrings():
    assert Shape.color.__doc__ == "Color / instance key."
    assert Shape.x.__doc__ == "X coordinate."
    assert Shape.y.__doc__ == "Y coordinate."
    assert Shape.shapesize.__doc__ == "Size in pixels."


def test_identity_semantics():
    a, b = Shape("RED", 1, 2), Shape("RED", 1, 2)
    assert a != b
    assert len({a: 1, b: 2}) == 2


def test_access_rule_inside_a_setter():
    s = Shape("RED", 1, 2)

    class ReadsWhileSet:
        def __index__(self):
            return s.y  # shared access while the setter holds exclusive access

    class SetsWhileSet:
        def __index__(self):
            s.y = 9  # exclusive access while the setter holds it
            return 0

    class ShowsWhileSet:
        def __index__(self):
            repr(s)
            return 0

    for value, text in [(ReadsWhileSet(), "Already mutably borrowed"), (SetsWhileSet(), "Already borrowed"),
                        (ShowsWhileSet(), "Already mutably borrowed")]:
        with pytest.raises(RuntimeError) as e:
            s.x = value
        assert str(e.value) == text
        assert notes_of(e) == ["while processing 'x'"]
    # Every access was given back: the object works as before.
    assert (s.x, s.y) == (1, 2)
    s.x = 5
    assert s.x == 5
