"""A Cyclone DDS endpoint (Python binding) of a type named "ShapeType", facing
kaldrin in the type-information interop cases.

    python cyclone_types_peer.py writer|reader DOMAIN exact|keyonly|extended|bounded|renamed [TOPIC]

`exact` is the IDL `struct ShapeType { @key string color; long x; long y;
long shapesize; };` as IDL compilers describe it (the key member is
must-understand: the same type object hashes as Cyclone's C compiler gives);
`keyonly` is that IDL as the binding describes it by default (the key member
not must-understand: another hash for the same type);
`extended` is the same with one more `long extra` at the end, under the same
type name; `bounded` is the shapes demos' IDL, whose key is `string<128>`
(another structure, which kaldrin has to ask Cyclone for over TypeLookup);
`renamed` is the exact structure under the type name "OtherShape".
Discovery and representations come from the environment (CYCLONEDDS_URI).

The test steers it with one JSON command per line on standard input
({"do": ...}) and reads one JSON report per command on standard output:
  match {timeout}: waits until the endpoint matched one remote endpoint, or
      the timeout passed; {"matched": bool, "seen": [type names of the remote
      endpoints of the topic that discovery announced meanwhile]}
  write {count}: writes BLUE samples x = 0..count-1, y 20, shapesize 30
  collect {count, timeout, quiet}: takes samples as [color, x, y, shapesize]
  exit
Every wait is bounded.
"""
import sys
import time
from dataclasses import dataclass

from cyclonedds.builtin import BuiltinDataReader, BuiltinTopicDcpsPublication, BuiltinTopicDcpsSubscription
from cyclonedds.core import Qos, Policy
from cyclonedds.domain import DomainParticipant
from cyclonedds.idl import IdlStruct
from cyclonedds.idl.annotations import key, must_understand
from cyclonedds.idl.types import bounded_str, int32
from cyclonedds.pub import DataWriter
from cyclonedds.sub import DataReader
from cyclonedds.topic import Topic
from cyclonedds.util import duration

from steering import report, serve


@dataclass
class ShapeType(IdlStruct, typename="ShapeType"):
    color: str
    key("color")
    must_understand("color")
    x: int32
    y: int32
    shapesize: int32


@dataclass
class KeyOnlyShapeType(IdlStruct, typename="ShapeType"):
    color: str
    key("color")
    x: int32
    y: int32
    shapesize: int32


@dataclass
class ExtendedShapeType(IdlStruct, typename="ShapeType"):
    color: str
    key("color")
    must_understand("color")
    x: int32
    y: int32
    shapesize: int32
    extra: int32


@dataclass
class BoundedShapeType(IdlStruct, typename="ShapeType"):
    color: bounded_str[128]
    key("color")
    x: int32
    y: int32
    shapesize: int32


@dataclass
class OtherShape(IdlStruct, typename="OtherShape"):
    color: str
    key("color")
    must_understand("color")
    x: int32
    y: int32
    shapesize: int32


TYPES = {
    "exact": ShapeType,
    "keyonly": KeyOnlyShapeType,
    "extended": ExtendedShapeType,
    "bounded": BoundedShapeType,
    "renamed": OtherShape,
}


class Endpoint:
    def __init__(self, role, domain, kind, topic="Square"):
        self.role, self.kind, self.topic_name = role, kind, topic
        self.participant = DomainParticipant(domain)
        self.type = TYPES[kind]
        self.topic = Topic(self.participant, topic, self.type)
        qos = Qos(Policy.Reliability.Reliable(duration(seconds=1)), Policy.History.KeepAll, Policy.Durability.Volatile)
        if role == "writer":
            self.endpoint = DataWriter(self.participant, self.topic, qos=qos)
            remote = BuiltinTopicDcpsSubscription
        else:
            self.endpoint = DataReader(self.participant, self.topic, qos=qos)
            remote = BuiltinTopicDcpsPublication
        self.builtin = BuiltinDataReader(self.participant, remote)
        self.seen = []
        self.received = []

    def matched_count(self):
        if self.role == "writer":
            return self.endpoint.get_publication_matched_status().current_count
        return self.endpoint.get_subscription_matched_status().current_count

    def look(self):
        for s in self.builtin.take(N=64):
            if s.topic_name == self.topic_name and s.participant_key != self.participant.guid:
                self.seen.append(s.type_name)

    def match(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while True:
            self.look()
            matched = self.matched_count() > 0
            if matched or time.monotonic() >= deadline:
                return {"matched": matched, "seen": self.seen}
            time.sleep(0.05)

    def write(self, count):
        extra = {"extra": 7} if self.kind == "extended" else {}
        for i in range(count):
            self.endpoint.write(self.type(color="BLUE", x=i, y=20, shapesize=30, **extra))
            time.sleep(0.01)
        return {"count": count}

    def collect(self, count, timeout=15.0, quiet=0.0):
        deadline = time.monotonic() + timeout
        settle = None
        while True:
            now = time.monotonic()
            if len(self.received) >= count and settle is None:
                settle = now + quiet
            if now >= (deadline if settle is None else min(deadline, settle)):
                break
            for s in self.endpoint.take(N=64):
                if isinstance(s, self.type):
                    self.received.append([s.color, s.x, s.y, s.shapesize])
            time.sleep(0.02)
        return {"samples": self.received}


if __name__ == "__main__":
    role, domain, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    endpoint = Endpoint(role, domain, kind, *sys.argv[4:5])
    serve(endpoint)
