"""The Cyclone DDS side of an interoperability case, through its Python
binding (the `cyclonedds` package): one participant with one ShapeType writer
or reader, facing kaldrin.

    python cyclone_py_shape.py writer|reader DOMAIN [JSON-ARGS]

JSON-ARGS choose the topic and the endpoint's QoS: {"topic": "Square",
"reliable": true, "durability": "Volatile"|"TransientLocal"|"Transient"|
"Persistent", "depth": null (keep all) or N, "deadline": seconds or null,
"partitions": [names] or null, "ownership": "Shared"|"Exclusive",
"strength": N, "liveliness": ["Automatic"|"ManualByParticipant"|
"ManualByTopic", lease seconds] or null} and a writer's "xcdr2" (false:
it writes XCDR1; a reader accepts both).
Like interop_shape.py, the test steers it with one JSON command per line on
standard input ({"do": ...}) and reads one JSON report per command on
standard output, so both sides are driven alike. Samples a reader took are
reported as [color, x, y, shapesize]. Every wait is bounded. Discovery
follows CYCLONEDDS_URI (the interop folder's loopback configurations).
"""
import ctypes
import json
import sys
import threading
import time
from dataclasses import dataclass

from cyclonedds.core import Policy, Qos
from cyclonedds.domain import DomainParticipant
from cyclonedds.idl import IdlStruct
from cyclonedds.idl.annotations import key
from cyclonedds.idl.types import int32
from cyclonedds.internal import DDS
from cyclonedds.pub import DataWriter, Publisher
from cyclonedds.sub import DataReader, Subscriber
from cyclonedds.topic import Topic
from cyclonedds.util import duration

from steering import report, serve, settling


@dataclass
class ShapeType(IdlStruct, typename="ShapeType"):
    color: str
    key("color")
    x: int32
    y: int32
    shapesize: int32


def seconds(s):
    return duration(seconds=s)


DURABILITY = {"Volatile": Policy.Durability.Volatile, "TransientLocal": Policy.Durability.TransientLocal,
              "Transient": Policy.Durability.Transient, "Persistent": Policy.Durability.Persistent}
LIVELINESS = {"Automatic": Policy.Liveliness.Automatic, "ManualByParticipant": Policy.Liveliness.ManualByParticipant,
              "ManualByTopic": Policy.Liveliness.ManualByTopic}


class Endpoint:
    def __init__(self, domain, topic="Square", reliable=True, durability="Volatile", depth=None, deadline=None,
                 partitions=None, ownership="Shared", strength=None, liveliness=None):
        self.participant = DomainParticipant(domain)
        self.topic = Topic(self.participant, topic, ShapeType)
        policies = [
            Policy.Reliability.Reliable(max_blocking_time=seconds(1)) if reliable else Policy.Reliability.BestEffort,
            DURABILITY[durability],
            Policy.History.KeepAll if depth is None else Policy.History.KeepLast(depth),
            Policy.Ownership.Exclusive if ownership == "Exclusive" else Policy.Ownership.Shared,
        ]
        if durability != "Volatile":
            # What Cyclone gives late joiners: its durability service's
            # history, KEEP_LAST 1 unless set; here the writer's own history.
            policies.append(Policy.DurabilityService(
                cleanup_delay=0, history=policies[2], max_samples=-1, max_instances=-1,
                max_samples_per_instance=-1))
        if deadline is not None:
            policies.append(Policy.Deadline(seconds(deadline)))
        if liveliness is not None:
            policies.append(LIVELINESS[liveliness[0]](lease_duration=seconds(liveliness[1])))
        if strength is not None:
            policies.append(Policy.OwnershipStrength(strength))
        # Each role adds its data representation to these.
        self.policies = policies
        self.group_qos = Qos(Policy.Partition(partitions)) if partitions is not None else None

    def match(self, count=1, timeout=15.0):
        """Waits until `count` remote endpoints are matched."""
        start = time.monotonic()
        while self.current() < count:
            if time.monotonic() - start >= timeout:
                return {"matched": False, "current": self.current()}
            time.sleep(0.02)
        return {"matched": True, "seconds": time.monotonic() - start}

    def status(self):
        return {"current": self.current(), "incompatible": self.incompatible()}


class Writer(Endpoint):
    def __init__(self, domain, xcdr2=False, **kwargs):
        super().__init__(domain, **kwargs)
        # The first representation is the one written: XCDR1 unless asked.
        self.qos = Qos(*self.policies, Policy.DataRepresentation(use_cdrv0_representation=not xcdr2,
                                                                  use_xcdrv2_representation=xcdr2))
        publisher = Publisher(self.participant, qos=self.group_qos)
        self.writer = DataWriter(publisher, self.topic, qos=self.qos)
        self.stream_thread = None
        self.streaming = threading.Event()

    def current(self):
        return self.writer.get_publication_matched_status().current_count

    def incompatible(self):
        s = self.writer.get_offered_incompatible_qos_status()
        return [s.total_count, s.last_policy_id]

    def write(self, shapes, interval=0.01):
        for i, (color, x, y, size) in enumerate(shapes):
            if i and interval:
                time.sleep(interval)
            self.writer.write(ShapeType(color=color, x=x, y=y, shapesize=size))
        return {"count": len(shapes)}

    def stream(self, color, y=0, size=30, interval=0.1, count=600):
        """Writes `color` every `interval` seconds in the background, x
        counting up from 0, until `stop` or `count` samples."""

        def run():
            for x in range(count):
                if self.streaming.is_set():
                    return
                self.writer.write(ShapeType(color=color, x=x, y=y, shapesize=size))
                time.sleep(interval)

        self.streaming.clear()
        self.stream_thread = threading.Thread(target=run, daemon=True)
        self.stream_thread.start()
        return {}

    def stop(self):
        self.streaming.set()
        if self.stream_thread:
            self.stream_thread.join(timeout=5)
        return {}

    def assert_participant_every(self, interval, seconds):
        """The participant asserts its liveliness every `interval` seconds,
        for `seconds`, in the background: a participant message of the
        manual kind."""
        return self.assert_every(interval, seconds, entity=self.participant)

    def assert_every(self, interval, seconds, entity=None):
        """Asserts the writer's liveliness every `interval` seconds, for
        `seconds`, in the background (the binding has no method for it: the
        C call). A MANUAL_BY_TOPIC writer sends each as a HEARTBEAT with the
        liveliness flag."""
        assert_liveliness = DDS._dll_handle.dds_assert_liveliness
        assert_liveliness.argtypes = [ctypes.c_int32]
        assert_liveliness.restype = ctypes.c_int32

        def run():
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                if assert_liveliness((entity or self.writer)._ref) != 0:
                    return
                time.sleep(interval)

        threading.Thread(target=run, daemon=True).start()
        return {}


class Reader(Endpoint):
    def __init__(self, domain, **kwargs):
        super().__init__(domain, **kwargs)
        self.qos = Qos(*self.policies, Policy.DataRepresentation(use_cdrv0_representation=True,
                                                                  use_xcdrv2_representation=True))
        subscriber = Subscriber(self.participant, qos=self.group_qos)
        self.reader = DataReader(subscriber, self.topic, qos=self.qos)
        self.received = []  # [color, x, y, size, seconds since start]
        self.start = time.monotonic()

    def current(self):
        return self.reader.get_subscription_matched_status().current_count

    def incompatible(self):
        s = self.reader.get_requested_incompatible_qos_status()
        return [s.total_count, s.last_policy_id]

    def collect(self, count, timeout=15.0, quiet=0.0):
        """Takes until `count` samples came (then for `quiet` seconds more) or
        `timeout` passed; all samples taken so far."""
        for _ in settling(self.received, count, timeout, quiet):
            for s in self.reader.take(N=256):
                if s.sample_info.valid_data:
                    self.received.append([s.color, s.x, s.y, s.shapesize])
            time.sleep(0.02)
        return {"samples": self.received}


ROLES = {"writer": Writer, "reader": Reader}

if __name__ == "__main__":
    role, domain = sys.argv[1], int(sys.argv[2])
    kwargs = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    endpoint = ROLES[role](domain, **kwargs)
    serve(endpoint)
