import gc
import sys
import weakref

import pytest

from kaldrin import DataReaderListener, DataWriterListener

WRITER_SLOTS = ["on_offered_deadline_missed", "on_liveliness_lost", "on_publication_matched"]
READER_SLOTS = ["on_data_available", "on_sample_lost", "on_sample_rejected", "on_requested_deadline_missed",
                "on_liveliness_changed", "on_subscription_matched"]


def test_methods_of_each_class():
    assert [m for m in dir(DataWriterListener) if m.startswith("on_")] == sorted(WRITER_SLOTS)
    assert [m for m in dir(DataReaderListener) if m.startswith("on_")] == sorted(READER_SLOTS)
    assert DataWriterListener.on_publication_matched.__text_signature__ == "($self, callback)"


@pytest.mark.parametrize("cls,slots", [(DataWriterListener, WRITER_SLOTS), (DataReaderListener, READER_SLOTS)])
def test_any_object_is_stored_and_replaced(cls, slots):
    listener = cls()
    for name in slots:
        cb = object()
        before = sys.getrefcount(cb)
        assert getattr(listener, name)(cb) is None
        assert sys.getrefcount(cb) == before + 1  # the slot holds it
        getattr(listener, name)(callback=None)  # None is stored like anything else
        assert sys.getrefcount(cb) == before  # the previous object was released


def test_slot_methods_take_exactly_one_argument():
    with pytest.raises(TypeError) as e:
        DataReaderListener().on_data_available()
    assert str(e.value) == ("DataReaderListener.on_data_available() missing 1 required positional argument: "
                            "'callback'")
    with pytest.raises(TypeError):
        DataWriterListener().on_liveliness_lost(print, print)


def test_a_listener_is_released_with_its_callables():
    class Callback:
        def __call__(self, *args):
            pass

    cb = Callback()
    ref = weakref.ref(cb)
    listener = DataWriterListener()
    listener.on_publication_matched(cb)
    del cb
    assert ref() is not None
    del listener
    assert ref() is None


def test_cycles_through_a_listener_are_collected():
    class Callback:
        def __call__(self, *args):
            pass

    listener = DataReaderListener()
    cb = Callback()
    cb.listener = listener  # callable -> listener -> callable
    listener.on_data_available(cb)
    ref = weakref.ref(cb)
    del cb, listener
    gc.collect()
    assert ref() is None
