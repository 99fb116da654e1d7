"""Clears a writer or reader object the way the collector does when it
breaks a cycle through the object's listener, then checks that the endpoint
still works: the callback it held is released, and a new listener is called.

    python cleared_listener.py KIND DOMAIN

KIND is BytesWriter, ShapeWriter, BytesReader or ShapeReader. A reader is
also cleared again and again while another thread dispatches to its
listener. Prints "ok"; a failed check raises (non-zero exit).
"""
import ctypes
import sys
import threading
import time
import weakref

import kaldrin

PUBLICATION_MATCHED = 1 << 13
SUBSCRIPTION_MATCHED = 1 << 14

kind, domain = sys.argv[1], int(sys.argv[2])
participant = kaldrin.DomainParticipantFactory.instance().create_participant_fast(domain)
shapes = kind.startswith("Shape")
topic = participant.create_shape_topic("cleared") if shapes else participant.create_bytes_topic("cleared")
if kind.endswith("Writer"):
    publisher = participant.create_publisher()
    endpoint = publisher.create_shape_writer(topic) if shapes else publisher.create_bytes_writer(topic)
    listener, slot, mask = kaldrin.DataWriterListener(), "on_publication_matched", PUBLICATION_MATCHED
    poll = lambda: endpoint.wait_for_matched_subscription(0, 0)  # noqa: E731
else:
    subscriber = participant.create_subscriber()
    endpoint = subscriber.create_shape_reader(topic) if shapes else subscriber.create_bytes_reader(topic)
    listener, slot, mask = kaldrin.DataReaderListener(), "on_subscription_matched", SUBSCRIPTION_MATCHED
    poll = lambda: endpoint.wait_for_matched_publication(0, 0)  # noqa: E731
assert type(endpoint).__name__ == kind


class Token:
    pass


def tp_clear(obj):
    """Calls the class's clear slot on `obj`, with the interpreter lock held,
    as the collector does."""
    api = ctypes.pythonapi
    api.PyType_GetSlot.restype = ctypes.c_void_p
    api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
    address = api.PyType_GetSlot(type(obj), 51)  # Py_tp_clear
    assert address, f"{kind} has no clear slot"
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(address)(obj)


calls = []
token = Token()
getattr(listener, slot)(lambda handle, status, endpoint=endpoint, token=token: calls.append("old"))
endpoint.set_listener(listener, mask)
getattr(listener, slot)(None)  # the installed bridge alone holds the callback now
token_ref = weakref.ref(token)
del token
assert tp_clear(endpoint) == 0
assert token_ref() is None, "the cleared endpoint still holds its callback"

# A new listener is called, and only it: the first poll of the matched count
# reports it, the next one has nothing new.
getattr(listener, slot)(lambda handle, status: calls.append(status))
endpoint.set_listener(listener, mask)
poll()
poll()
assert calls == [(0, 0, 0, 0)], calls
if kind.endswith("Writer"):
    endpoint.write(kaldrin.Shape("RED", 1, 2) if shapes else b"still writes")
else:
    assert endpoint.take() == []
endpoint.clear_listener()

if kind.endswith("Reader"):
    # Clearing while another thread dispatches to the listener (its wait
    # for data calls the callback with the lock taken back): the callback in
    # use is not freed under that thread.
    writer = participant.create_publisher()
    writer = writer.create_shape_writer(topic) if shapes else writer.create_bytes_writer(topic)
    writer.wait_for_matched_subscription(1, 10)
    sample = kaldrin.Shape("RED", 1, 2) if shapes else b"x"
    delivered = []
    listener = kaldrin.DataReaderListener()
    stop = threading.Event()

    def take_while_written():
        while not stop.is_set():
            writer.write(sample)
            try:
                endpoint.wait_for_data(0.01)
            except TimeoutError:
                pass
            endpoint.take()

    worker = threading.Thread(target=take_while_written)
    worker.start()
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        listener.on_data_available(lambda handle, box=[object()]: delivered.append(box[0]))
        endpoint.set_listener(listener, 1 << 10)
        time.sleep(0.001)
        assert tp_clear(endpoint) == 0
    stop.set()
    worker.join(10)
    assert not worker.is_alive()
    assert delivered, "no callback ran while the listener was being cleared"
print("ok")
