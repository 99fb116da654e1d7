import gc
import os
import subprocess
import sys
import weakref

import pytest

import kaldrin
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


# --- endpoints holding a listener that refers back to them ---------------------------------------

PUBLICATION_MATCHED = 1 << 13
SUBSCRIPTION_MATCHED = 1 << 14

CLEARED_LISTENER = os.path.join(os.path.dirname(__file__), "peers", "cleared_listener.py")

# endpoint kind: (listener class, slot, mask)
ENDPOINTS = {
    "BytesWriter": (DataWriterListener, "on_publication_matched", PUBLICATION_MATCHED),
    "ShapeWriter": (DataWriterListener, "on_publication_matched", PUBLICATION_MATCHED),
    "BytesReader": (DataReaderListener, "on_subscription_matched", SUBSCRIPTION_MATCHED),
    "ShapeReader": (DataReaderListener, "on_subscription_matched", SUBSCRIPTION_MATCHED),
}


def make_endpoint(kind):
    participant = kaldrin.DomainParticipantFactory.instance().create_participant_offline(0)
    sample = "bytes" if kind.startswith("Bytes") else "shape"
    topic = getattr(participant, f"create_{sample}_topic")(f"cycle_{sample}")
    if kind.endswith("Writer"):
        return getattr(participant.create_publisher(), f"create_{sample}_writer")(topic)
    return getattr(participant.create_subscriber(), f"create_{sample}_reader")(topic)


def live_instances(kind):
    return sum(1 for o in gc.get_objects() if type(o) is getattr(kaldrin, kind))


class Token:
    """Something a callback holds, to see when the callback is released."""


@pytest.mark.parametrize("kind", list(ENDPOINTS))
def test_an_endpoint_in_a_cycle_with_its_listener_is_collected(kind):
    listener_class, slot, mask = ENDPOINTS[kind]
    gc.collect()
    before = live_instances(kind)
    endpoint = make_endpoint(kind)
    token = Token()
    listener = listener_class()
    getattr(listener, slot)(lambda handle, status, endpoint=endpoint, token=token: None)  # callback -> endpoint
    endpoint.set_listener(listener, mask)  # endpoint -> callback
    token_ref = weakref.ref(token)
    del endpoint, listener, token
    gc.collect()
    assert token_ref() is None
    assert live_instances(kind) == before


@pytest.mark.parametrize("kind", list(ENDPOINTS))
def test_an_endpoint_whose_listener_was_cleared_still_works(kind):
    # Listener callbacks need a live participant: the check runs in a child.
    proc = subprocess.run([sys.executable, CLEARED_LISTENER, kind, "17"], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr
