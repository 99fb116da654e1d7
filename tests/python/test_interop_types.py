"""Type safety with Cyclone DDS (its Python binding, tests/python/peers/
cyclone_types_peer.py) through the type information both announce in
discovery: a Cyclone endpoint of a "ShapeType" with an extra long member
is refused by kaldrin's ShapeType endpoints, and refuses them, so no sample
is decoded as the wrong type; the exact ShapeType matches both ways and
exchanges samples.

A type kaldrin does not know (the shapes demos' `@key string<128> color`) is
asked from Cyclone over TypeLookup and judged by the assignability rules:
Cyclone's writer of it is read, Cyclone's reader of it is refused by both
sides (an unbounded key does not fit a bounded one). Under another type name
("OtherShape") the same structure matches both ways, as between two Cyclone
participants. A TypeLookup reply that is lost on its way to Cyclone is
repaired, so Cyclone still matches.

Each case has a domain of its own (142 to 145, 163, 164, 191 to 196) and fresh processes; the
kaldrin side is the interop suite's shape endpoint (peers/interop_shape.py).
Discovery stays on loopback (the Cyclone loopback configuration, and
KALDRIN_PEERS for kaldrin). Cyclone's writers send XCDR1, so the kaldrin
reader accepts it; kaldrin's writer offers XCDR2, which Cyclone reads.
"""
import json
import os
import subprocess
import sys

import pytest

from live import ROOT, Peer

pytest.importorskip("cyclonedds", reason="the Cyclone DDS Python binding (pip package cyclonedds) is not installed")

HERE = os.path.dirname(os.path.abspath(__file__))
KALDRIN_SHAPE = os.path.join(HERE, "peers", "interop_shape.py")
CYCLONE_PEER = os.path.join(HERE, "peers", "cyclone_types_peer.py")
INTEROP_DIR = os.environ.get("KALDRIN_INTEROP_DIR") or os.path.join(ROOT, "..", "shared", "interop")
CYCLONE_CONFIG = f"file://{os.path.abspath(INTEROP_DIR)}/config/cyclonedds-loopback.xml"
REPR = {"reader": "XCDR1,XCDR2", "writer": "XCDR2"}
COUNT = 40
# How long an endpoint of another type is watched for a match that must not
# come, once the peer has seen it in discovery.
REFUSED_WINDOW = 3.0


class Steered(Peer):
    def do(self, what, **args):
        self.send(json.dumps({"do": what, **args}))
        return self.expect(what, timeout=args.get("timeout", 15) + 30)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send(json.dumps({"do": "exit"}))
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()


def start(argv, env, name):
    p = Steered([sys.executable, "-u", *argv], env=env, name=name)
    p.expect("ready")
    return p


def kaldrin(role, domain, **extra_env):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KALDRIN_")}
    env.update(KALDRIN_PEERS="127.0.0.1", KALDRIN_DATA_REPR_OFFER=REPR[role], **extra_env)
    return start([KALDRIN_SHAPE, role, str(domain), json.dumps({"topic": "Square"})], env, f"kaldrin-{role}")


def cyclone(role, domain, kind):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KALDRIN_")}
    env["CYCLONEDDS_URI"] = CYCLONE_CONFIG
    return start([CYCLONE_PEER, role, str(domain), kind, "Square"], env, f"cyclone-{role}-{kind}")


@pytest.fixture
def processes():
    started = []
    yield started
    for p in started:
        p.close()


def shapes(count):
    return [["BLUE", i, 20, 30] for i in range(count)]


# "keyonly" is the same IDL as the binding describes it by default (the key
# member not must-understand), which hashes apart from "exact".
@pytest.mark.parametrize("kind,domain", [("exact", 142), ("keyonly", 163)])
def test_exact_shape_type_from_cyclone_writer_is_read(processes, kind, domain):
    reader = kaldrin("reader", domain)
    processes.append(reader)
    writer = cyclone("writer", domain, kind)
    processes.append(writer)
    assert writer.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    writer.do("write", count=COUNT)
    got = reader.do("collect", count=COUNT, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(COUNT)


@pytest.mark.parametrize("kind,domain", [("exact", 143), ("keyonly", 164)])
def test_exact_shape_type_to_cyclone_reader_is_read(processes, kind, domain):
    reader = cyclone("reader", domain, kind)
    processes.append(reader)
    writer = kaldrin("writer", domain)
    processes.append(writer)
    assert writer.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    writer.do("write", shapes=shapes(COUNT))
    got = reader.do("collect", count=COUNT, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(COUNT)


def test_extended_shape_type_from_cyclone_writer_is_refused(processes):
    reader = kaldrin("reader", 144)
    processes.append(reader)
    writer = cyclone("writer", 144, "extended")
    processes.append(writer)
    # Cyclone sees the kaldrin reader and refuses it: the types differ.
    seen = writer.do("match", timeout=REFUSED_WINDOW + 5)
    assert seen["seen"] and set(seen["seen"]) == {"ShapeType"}, seen
    assert not seen["matched"]
    # kaldrin refuses the Cyclone writer too.
    assert not reader.do("match", timeout=REFUSED_WINDOW)["matched"]
    writer.do("write", count=COUNT)
    assert reader.do("collect", count=1, timeout=2)["samples"] == []


# A Cyclone reader whose type our ShapeType does not feed, and our writer,
# refuse each other: a type with another member ("extended"), and the shapes
# demos' key string<128> ("bounded"), which our unbounded key does not fit.
@pytest.mark.parametrize("variant,domain", [("extended", 145), ("bounded", 192)])
def test_cyclone_reader_of_a_type_we_do_not_feed_is_refused(processes, variant, domain):
    reader = cyclone("reader", domain, variant)
    processes.append(reader)
    writer = kaldrin("writer", domain)
    processes.append(writer)
    seen = reader.do("match", timeout=REFUSED_WINDOW + 5)
    assert seen["seen"] and set(seen["seen"]) == {"ShapeType"}, seen
    assert not seen["matched"]
    assert not writer.do("match", timeout=REFUSED_WINDOW)["matched"]
    writer.do("write", shapes=shapes(COUNT))
    assert reader.do("collect", count=1, timeout=2)["samples"] == []


# The shapes demos' ShapeType (key string<128>): kaldrin asks Cyclone for it,
# an unbounded key reads every bounded one.
def test_bounded_key_from_cyclone_writer_is_read(processes):
    reader = kaldrin("reader", 191)
    processes.append(reader)
    writer = cyclone("writer", 191, "bounded")
    processes.append(writer)
    assert writer.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    writer.do("write", count=10)
    got = reader.do("collect", count=10, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(10)


# The same structure under the type name "OtherShape": matched both ways.
@pytest.mark.parametrize("cyclone_role,domain", [("writer", 193), ("reader", 194)])
def test_same_structure_under_another_type_name(processes, cyclone_role, domain):
    kaldrin_role = "reader" if cyclone_role == "writer" else "writer"
    ours = kaldrin(kaldrin_role, domain)
    processes.append(ours)
    theirs = cyclone(cyclone_role, domain, "renamed")
    processes.append(theirs)
    writer, reader = (theirs, ours) if cyclone_role == "writer" else (ours, theirs)
    assert writer.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    if writer is theirs:
        writer.do("write", count=COUNT)
    else:
        writer.do("write", shapes=shapes(COUNT))
    got = reader.do("collect", count=COUNT, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(COUNT)


# Cyclone asks for our ShapeType (it describes the IDL with another hash);
# the reply is lost once (kaldrin's test hook drops it) and repaired.
def test_lost_type_lookup_reply_is_repaired(processes):
    reader = cyclone("reader", 195, "keyonly")
    processes.append(reader)
    writer = kaldrin("writer", 195, KALDRIN_TEST_DROP_TYPE_LOOKUP_REPLIES="1")
    processes.append(writer)
    assert reader.do("match", timeout=15)["matched"]
    assert writer.do("match", timeout=15)["matched"]
    writer.do("write", shapes=shapes(COUNT))
    got = reader.do("collect", count=COUNT, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(COUNT)


# The TypeLookup reply writer's entity id, as every DATA and HEARTBEAT of it
# carries it: a datagram with it is dropped while the rule is in place (the
# test runs in its own network namespace; the rule goes when it is done).
REPLY_WRITER_RULE = ["OUTPUT", "-p", "udp", "-m", "string", "--algo", "bm", "--hex-string", "|000301c3|", "-j", "DROP"]


@pytest.fixture
def type_lookup_replies_dropped():
    subprocess.run(["iptables", "-A", *REPLY_WRITER_RULE], check=True)
    dropping = [True]

    def lift():
        if dropping[0]:
            subprocess.run(["iptables", "-D", *REPLY_WRITER_RULE], check=True)
            dropping[0] = False

    try:
        yield lift
    finally:
        lift()


# The first Cyclone writer of the shapes demos' type never gets its replies
# through: kaldrin gives the type up for it (about 5 s) and refuses it. A
# second Cyclone writer of the same type, started later, answers: kaldrin's
# reader, still the same, matches it and reads its samples.
def test_a_type_given_up_for_one_peer_is_asked_of_the_next(processes, type_lookup_replies_dropped):
    reader = kaldrin("reader", 171)
    processes.append(reader)
    silent = cyclone("writer", 171, "bounded")
    processes.append(silent)
    assert not reader.do("match", timeout=8)["matched"]
    type_lookup_replies_dropped()
    # Given up for it: the replies that get through now change nothing.
    assert not reader.do("match", timeout=1)["matched"]
    answering = cyclone("writer", 171, "bounded")
    processes.append(answering)
    assert answering.do("match", timeout=15)["matched"]
    assert reader.do("match", timeout=15)["matched"]
    answering.do("write", count=10)
    got = reader.do("collect", count=10, timeout=15, quiet=0.3)["samples"]
    assert got == shapes(10)
