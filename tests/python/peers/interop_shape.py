"""The kaldrin side of an interoperability case: one live participant with one
shape writer or reader, facing another DDS implementation's ShapeType program.

    python interop_shape.py writer|reader DOMAIN [JSON-ARGS]

JSON-ARGS choose the topic and the endpoint's QoS: {"topic": "Square",
"reliable": true, "durability": "Volatile", "depth": null (keep all) or N,
"deadline": seconds or null, "partitions": [names] or null, "ownership":
"Shared"|"Exclusive", "liveliness": [kind, lease seconds] or null}, a
writer's "autodispose" (true) and "strength", and a reader's "probe" (false).
The test steers it with one JSON command per line on standard input
({"do": ...}) and reads one JSON report per command on standard output.
Every wait is bounded. The data representation comes from the environment
(KALDRIN_DATA_REPR_OFFER), like the rest of the runtime configuration.
"""
import json
import sys
import threading
import time

import kaldrin

from steering import report, serve, settling

# Larger than any count a case reaches: a wait for it only polls the count.
NEVER = 1 << 20


def fields(shape):
    return [shape.color, shape.x, shape.y, shape.shapesize]


class Endpoint:
    def __init__(self, domain, topic="Square", reliable=True, durability="Volatile", depth=None, deadline=None,
                 partitions=None, ownership=None, liveliness=None):
        self.participant = kaldrin.DomainParticipantFactory.instance().create_participant(domain)
        self.topic = self.participant.create_shape_topic(topic)
        self.reliable, self.durability, self.depth = reliable, durability, depth
        self.deadline, self.partitions, self.ownership, self.liveliness = deadline, partitions, ownership, liveliness
        self.calls = []  # matched-status calls: (total, total change, current, current change)

    def set_qos(self, qos):
        qos.set_reliability("Reliable" if self.reliable else "BestEffort", 0.1)
        qos.set_durability(self.durability)
        if self.depth is None:
            qos.set_history("KeepAll", 1)
        else:
            qos.set_history("KeepLast", self.depth)
        if self.deadline is not None:
            qos.set_deadline(self.deadline)
        if self.partitions is not None:
            qos.set_partition(self.partitions)
        if self.ownership is not None:
            qos.set_ownership(self.ownership)
        if self.liveliness is not None:
            qos.set_liveliness(*self.liveliness)
        return qos

    def on_matched(self, handle, status):
        self.calls.append(list(status))

    def current(self):
        return self.calls[-1][2] if self.calls else None

    def match(self, count=1, timeout=15.0):
        start = time.monotonic()
        try:
            self.wait_for_match(count, timeout)
        except TimeoutError:
            return {"matched": False, "current": self.current()}
        return {"matched": True, "seconds": time.monotonic() - start}

    def watch(self, until, timeout=15.0):
        """Polls the matched count until it is `until`; the listener's calls."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.wait_for_match(NEVER, 0.05)
            except TimeoutError:
                pass
            if self.current() == until or time.monotonic() >= deadline:
                return {"current": self.current(), "calls": self.calls}


class Writer(Endpoint):
    def __init__(self, domain, autodispose=True, strength=None, **kwargs):
        super().__init__(domain, **kwargs)
        qos = self.set_qos(kaldrin.DataWriterQos())
        qos.set_writer_data_lifecycle(autodispose)
        if strength is not None:
            qos.set_ownership_strength(strength)
        self.writer = self.participant.create_publisher().create_shape_writer_with_qos(self.topic, qos)
        listener = kaldrin.DataWriterListener()
        listener.on_publication_matched(self.on_matched)
        self.writer.set_listener(listener, 1 << 13)

    def wait_for_match(self, count, timeout):
        self.writer.wait_for_matched_subscription(count, timeout)

    def write(self, shapes, interval=0.01):
        for i, (color, x, y, size) in enumerate(shapes):
            if i and interval:
                time.sleep(interval)
            self.writer.write(kaldrin.Shape(color, x, y, size))
        return {"count": len(shapes)}

    def write_after_match(self, shapes, interval=0.01, count=1, timeout=15.0):
        """Waits for `count` matched readers and writes at once, as `write`
        does: the publisher's usual start."""
        matched = self.match(count, timeout)
        if matched["matched"]:
            matched.update(self.write(shapes, interval))
        return matched

    def stream(self, color, y=0, size=30, interval=0.1, seconds=10.0):
        """Writes `color` every `interval` seconds in the background, x
        counting up from 0, for `seconds`."""
        def run():
            end = time.monotonic() + seconds
            x = 0
            while time.monotonic() < end:
                self.writer.write(kaldrin.Shape(color, x, y, size))
                x += 1
                time.sleep(interval)

        threading.Thread(target=run, daemon=True).start()
        return {}

    def assert_every(self, interval, seconds):
        """Asserts the writer's liveliness every `interval` seconds, for
        `seconds`, in the background."""
        def run():
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                self.writer.assert_liveliness()
                time.sleep(interval)

        threading.Thread(target=run, daemon=True).start()
        return {}

    def assert_participant_every(self, interval, seconds):
        """The participant asserts its liveliness every `interval` seconds,
        for `seconds`, in the background."""
        def run():
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                self.participant.assert_liveliness()
                time.sleep(interval)

        threading.Thread(target=run, daemon=True).start()
        return {}

    # A write does not register its instance; these instance operations
    # need a registered one.
    def dispose(self, color):
        shape = kaldrin.Shape(color, 0, 0)
        self.writer.register_instance(shape)
        self.writer.dispose(shape)
        return {}

    def unregister(self, color):
        shape = kaldrin.Shape(color, 0, 0)
        self.writer.register_instance(shape)
        self.writer.unregister_instance(shape)
        return {}


class Reader(Endpoint):
    """A reader of every sample; with `probe`, a second reader beside it that
    passes one sample per instance until the instance is disposed or loses its
    writers (both purge it at once), so a lifecycle change shows as the next
    sample of that colour passing again."""

    def __init__(self, domain, probe=False, **kwargs):
        super().__init__(domain, **kwargs)
        subscriber = self.participant.create_subscriber()
        self.reader = subscriber.create_shape_reader_with_qos(self.topic, self.set_qos(kaldrin.DataReaderQos()))
        listener = kaldrin.DataReaderListener()
        listener.on_subscription_matched(self.on_matched)
        self.reader.set_listener(listener, 1 << 14)
        self.probe_reader = None
        if probe:
            qos = self.set_qos(kaldrin.DataReaderQos())
            qos.set_time_based_filter(3600.0)
            qos.set_reader_data_lifecycle(0.0, 0.0)
            self.probe_reader = subscriber.create_shape_reader_with_qos(self.topic, qos)
            # Samples written by this process reach the probe through the
            # participant's own route.
            self.writer = self.participant.create_publisher().create_shape_writer_with_qos(
                self.topic, self.set_qos(kaldrin.DataWriterQos()))
        self.received = []

    def wait_for_match(self, count, timeout):
        self.reader.wait_for_matched_publication(count, timeout)

    def collect(self, count, timeout=15.0, quiet=0.0):
        """Takes until `count` samples came (then for `quiet` seconds more, to
        see what else comes) or `timeout` passed; all samples taken so far."""
        for left in settling(self.received, count, timeout, quiet):
            try:
                self.reader.wait_for_data(min(left, 0.5))
            except TimeoutError:
                pass
            self.received += [fields(s) for s in self.reader.take()]
        return {"samples": self.received}

    def until(self, y, timeout=15.0):
        """Takes until a sample with this `y` (which tells the writers of a
        case apart) arrives or `timeout` passes; how long that took and the
        samples taken meanwhile."""
        start = time.monotonic()
        got = []
        while time.monotonic() - start < timeout:
            try:
                self.reader.wait_for_data(0.05)
            except TimeoutError:
                pass
            got += [fields(s) for s in self.reader.take()]
            if any(s[2] == y for s in got):
                return {"seconds": time.monotonic() - start, "samples": got}
        return {"seconds": None, "samples": got}

    def probe(self, write=None, settle=0.3):
        """Takes from the probe (which applies what arrived: lifecycle changes
        purge at the next take); then writes `write` from this process and
        returns what the probe passes of it."""
        self.probe_reader.take()
        passed = []
        if write:
            for color, x, y, size in write:
                self.writer.write(kaldrin.Shape(color, x, y, size))
            time.sleep(settle)
            passed = [fields(s) for s in self.probe_reader.take()]
        return {"passed": passed}


ROLES = {"writer": Writer, "reader": Reader}

if __name__ == "__main__":
    role, domain = sys.argv[1], int(sys.argv[2])
    kwargs = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    endpoint = ROLES[role](domain, **kwargs)
    serve(endpoint)
