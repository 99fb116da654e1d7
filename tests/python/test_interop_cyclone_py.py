"""Interoperability with Cyclone DDS through its Python binding (the
`cyclonedds` package): the QoS rules both sides apply when they match
endpoints and keep history, each case one kaldrin endpoint
(tests/python/peers/interop_shape.py) facing Cyclone DDS participants
(tests/python/peers/cyclone_py_shape.py), both steered alike with JSON
commands.

Like tests/python/test_interop.py, every case is a scenario on a domain of
its own with fresh processes; the selected scenarios start together when the
first test asks for its result and run side by side. Discovery stays on
loopback: Cyclone DDS reads the interop folder's loopback configuration
(unicast SPDP to 127.0.0.1) and kaldrin is given the same initial peer.
Cyclone writers send XCDR1 and its readers accept XCDR1 and XCDR2; kaldrin
writers here send XCDR1 and its readers accept both.
"""
import concurrent.futures
import json
import os
import sys
import time

import pytest

from live import ROOT, Peer, scenario_registry, selected_scenarios

HERE = os.path.dirname(os.path.abspath(__file__))
KALDRIN_SHAPE = os.path.join(HERE, "peers", "interop_shape.py")
CYCLONE_SHAPE = os.path.join(HERE, "peers", "cyclone_py_shape.py")
INTEROP_DIR = os.environ.get("KALDRIN_INTEROP_DIR") or os.path.join(ROOT, "..", "shared", "interop")
CYCLONE_CONFIG = os.path.join(INTEROP_DIR, "config", "cyclonedds-loopback.xml")

pytest.importorskip("cyclonedds", reason="the Cyclone DDS Python binding (pip package cyclonedds) is not installed")


class Steered(Peer):
    """A peer process steered by JSON commands, one report per command."""

    def do(self, what, **args):
        self.send(json.dumps({"do": what, **args}))
        return self.expect(what, timeout=args.get("timeout", 15) + 30)


class Scene:
    def __init__(self, domain):
        self.domain = domain
        self.peers = []

    def _start(self, argv, env, name):
        p = Steered(argv, env=env, name=name)
        self.peers.append(p)
        p.expect("ready", timeout=60)
        return p

    def kaldrin(self, role, **kwargs):
        env = {k: v for k, v in os.environ.items() if k != "CYCLONEDDS_URI"}
        env.update(KALDRIN_PEERS="127.0.0.1",
                   KALDRIN_DATA_REPR_OFFER="XCDR1" if role == "writer" else "XCDR1,XCDR2")
        return self._start([sys.executable, "-u", KALDRIN_SHAPE, role, str(self.domain), json.dumps(kwargs)], env,
                           f"kaldrin-{role}")

    def cyclone(self, role, **kwargs):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KALDRIN_")}
        env["CYCLONEDDS_URI"] = "file://" + CYCLONE_CONFIG
        return self._start([sys.executable, "-u", CYCLONE_SHAPE, role, str(self.domain), json.dumps(kwargs)], env,
                           f"cyclone-{role}")

    def close(self):
        while self.peers:
            self.peers.pop().kill()


SCENARIOS, scenario = scenario_registry()


@pytest.fixture(scope="session")
def cyclone_py():
    """The scenarios of the tests selected in this file, all started at once."""
    return {}


@pytest.fixture
def outcome(request, cyclone_py):
    if not cyclone_py:
        wanted = selected_scenarios(request, __name__, SCENARIOS)
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(wanted)))
        for name in wanted:
            fn, domain = SCENARIOS[name]
            cyclone_py[name] = pool.submit(run_scenario, fn, Scene(domain))
        pool.shutdown(wait=False)
    return cyclone_py[request.node.name[len("test_"):]].result(timeout=240)


def run_scenario(fn, scene):
    try:
        return fn(scene)
    finally:
        scene.close()


def by_color(samples):
    out = {}
    for s in samples:
        out.setdefault(s[0], []).append(s)
    return out


INSTANCES = ["RED", "GREEN", "BLUE", "ORANGE"]


def write_instances(writer, colors, count):
    """`count` samples of each colour, colour by colour in turn; x counts up."""
    writer.do("write", shapes=[[c, x, k, 30] for x in range(count) for k, c in enumerate(colors)], interval=0)


# --- the publisher's usual start: wait for the match, then write at once ----------------------------
# A Cyclone reader matches our writer only once it has our type (it asks for
# it: it describes ShapeType with another hash), and starts at the first
# HEARTBEAT it hears. Every sample written once the wait returns reaches it,
# run after run: fresh processes each time, so each run has that exchange.

FIRST_RUNS = 10
FIRST_SAMPLES = 11


@scenario(159)
def samples_written_right_after_the_match(scene):
    taken = []
    for run in range(FIRST_RUNS):
        reader = scene.cyclone("reader")
        writer = scene.kaldrin("writer")
        shapes = [["BLUE", x, run, 30] for x in range(FIRST_SAMPLES)]
        assert writer.do("write_after_match", shapes=shapes, interval=0.02, timeout=10)["matched"]
        taken.append(reader.do("collect", count=FIRST_SAMPLES, timeout=3, quiet=0.2)["samples"])
        scene.close()
    return taken


def test_samples_written_right_after_the_match(outcome):
    expected = [[["BLUE", x, run, 30] for x in range(FIRST_SAMPLES)] for run in range(FIRST_RUNS)]
    assert outcome == expected, f"samples taken in each run: {[len(t) for t in outcome]}"


# --- a durable writer's history: its depth per instance --------------------------------------------


def late_reader_of_kaldrin_writer(scene, durability, depth, colors, count):
    writer = scene.kaldrin("writer", durability=durability, depth=depth)
    write_instances(writer, colors, count)
    reader = scene.cyclone("reader", durability="TransientLocal")
    return reader.do("collect", count=depth * len(colors), quiet=1.0, timeout=15)["samples"]


@scenario(147)
def transient_local_keep_last_3_to_late_peer(scene):
    return late_reader_of_kaldrin_writer(scene, "TransientLocal", 3, INSTANCES, 10)


@scenario(148)
def transient_local_keep_last_1_to_late_peer(scene):
    return late_reader_of_kaldrin_writer(scene, "TransientLocal", 1, [f"C{i}" for i in range(40)], 2)


@scenario(149)
def transient_keep_last_3_to_late_peer(scene):
    return late_reader_of_kaldrin_writer(scene, "Transient", 3, INSTANCES, 10)


def test_transient_local_keep_last_3_to_late_peer(outcome):
    expected = {c: [[c, x, k, 30] for x in (7, 8, 9)] for k, c in enumerate(INSTANCES)}
    assert by_color(outcome) == expected, "the last 3 samples of each instance, no more"


def test_transient_local_keep_last_1_to_late_peer(outcome):
    colors = [f"C{i}" for i in range(40)]
    assert by_color(outcome) == {c: [[c, 1, k, 30]] for k, c in enumerate(colors)}, "every instance's last sample"


def test_transient_keep_last_3_to_late_peer(outcome):
    expected = {c: [[c, x, k, 30] for x in (7, 8, 9)] for k, c in enumerate(INSTANCES)}
    assert by_color(outcome) == expected, "the last 3 samples of each instance, no more"


# --- deadline: no offered deadline is an infinite one ----------------------------------------------


@scenario(150)
def writer_without_deadline_to_peer_requesting_one(scene):
    reader = scene.cyclone("reader", deadline=1.0)
    writer = scene.kaldrin("writer")
    # Matched with a period short enough, on another topic, as a control.
    control = scene.kaldrin("writer", topic="Circle", deadline=0.5)
    control_reader = scene.cyclone("reader", topic="Circle", deadline=1.0)
    controlled = control.do("match", timeout=10)
    refused = writer.do("match", timeout=3)
    return refused, controlled, reader.do("status"), control_reader.do("status")


@scenario(151)
def peer_writer_without_deadline_to_reader_requesting_one(scene):
    reader = scene.kaldrin("reader", deadline=1.0)
    writer = scene.cyclone("writer")
    control_reader = scene.kaldrin("reader", topic="Circle", deadline=1.0)
    control = scene.cyclone("writer", topic="Circle", deadline=0.5)
    controlled = control_reader.do("match", timeout=10)
    refused = reader.do("match", timeout=3)
    return refused, controlled, writer.do("status"), control.do("status")


DEADLINE_QOS_POLICY_ID = 4


def test_writer_without_deadline_to_peer_requesting_one(outcome):
    refused, controlled, peer, control_peer = outcome
    assert controlled["matched"] and control_peer["current"] == 1
    assert not refused["matched"], "an infinite offered deadline does not meet a 1 s request"
    assert peer["current"] == 0 and peer["incompatible"][1] == DEADLINE_QOS_POLICY_ID


def test_peer_writer_without_deadline_to_reader_requesting_one(outcome):
    refused, controlled, peer, control_peer = outcome
    assert controlled["matched"] and control_peer["current"] == 1
    assert not refused["matched"], "an infinite offered deadline does not meet a 1 s request"
    assert peer["current"] == 0 and peer["incompatible"][1] == DEADLINE_QOS_POLICY_ID


# --- partitions with wildcards ---------------------------------------------------------------------


@scenario(153)
def partition_pattern_reader_from_peer(scene):
    reader = scene.kaldrin("reader", partitions=["A*"])
    writer = scene.cyclone("writer", partitions=["AB"])
    matched = reader.do("match", timeout=10)
    writer.do("match", timeout=10)
    time.sleep(0.3)
    writer.do("write", shapes=[["BLUE", i, 1, 30] for i in range(3)])
    return matched, reader.do("collect", count=3, quiet=0.3, timeout=10)["samples"]


@scenario(154)
def partition_to_peer_pattern_reader(scene):
    reader = scene.cyclone("reader", partitions=["A*"])
    writer = scene.kaldrin("writer", partitions=["AB"])
    matched = writer.do("match", timeout=10)
    reader.do("match", timeout=10)
    time.sleep(0.3)
    writer.do("write", shapes=[["BLUE", i, 2, 30] for i in range(3)])
    return matched, reader.do("collect", count=3, quiet=0.3, timeout=10)["samples"]


def test_partition_pattern_reader_from_peer(outcome):
    matched, samples = outcome
    assert matched["matched"], "a reader in A* matches a writer in AB"
    assert samples == [["BLUE", i, 1, 30] for i in range(3)]


def test_partition_to_peer_pattern_reader(outcome):
    matched, samples = outcome
    assert matched["matched"], "a writer in AB matches a reader in A*"
    assert samples == [["BLUE", i, 2, 30] for i in range(3)]


# --- exclusive ownership passes when the owner's liveliness lease runs out --------------------------

LEASE = 1.0  # the writers' liveliness lease, seconds; their participants' lease is Cyclone's 10 s


@scenario(155)
def ownership_passes_when_owner_is_no_longer_alive(scene):
    reader = scene.kaldrin("reader", ownership="Exclusive", depth=None)
    common = dict(ownership="Exclusive", liveliness=["Automatic", LEASE])
    weak = scene.cyclone("writer", strength=1, **common)
    strong = scene.cyclone("writer", strength=5, **common)
    assert reader.do("match", count=2, timeout=15)["matched"]
    weak.do("stream", color="BLUE", y=1, interval=0.1)
    strong.do("stream", color="BLUE", y=5, interval=0.1)
    owned = reader.do("collect", count=20, timeout=10)["samples"]
    strong.kill()
    passed = reader.do("until", y=1, timeout=15)
    return owned, passed


def test_ownership_passes_when_owner_is_no_longer_alive(outcome):
    owned, passed = outcome
    # Once the strong writer's first sample arrived, only its samples pass.
    first_strong = next(i for i, s in enumerate(owned) if s[2] == 5)
    assert all(s[2] == 5 for s in owned[first_strong:]), owned
    assert passed["seconds"] is not None, "the weak writer never took over"
    assert passed["seconds"] < LEASE + 2.0, f"took over after {passed['seconds']:.1f} s, not about one lease"


# --- an AUTOMATIC owner that goes quiet stays the owner ---------------------------------------------

QUIET = 4.0  # seconds the owner sends no sample: four of its leases


def quiet_owner(scene, reader_side, weak_side):
    """A kaldrin owner (strength 5, AUTOMATIC, lease LEASE) writes once and
    then sends nothing of its own (its reader acknowledged the sample, so no
    HEARTBEAT is due) while a weaker writer of `weak_side` streams to an
    EXCLUSIVE reader of `reader_side`. Its participant's traffic alone keeps
    it alive: the reader's samples of those QUIET seconds."""
    reader = getattr(scene, reader_side)("reader", ownership="Exclusive", depth=None)
    strong = scene.kaldrin("writer", ownership="Exclusive", strength=5, liveliness=["Automatic", LEASE])
    weak = getattr(scene, weak_side)("writer", ownership="Exclusive", strength=1)
    assert reader.do("match", count=2, timeout=15)["matched"]
    assert strong.do("match", timeout=10)["matched"] and weak.do("match", timeout=10)["matched"]
    strong.do("write", shapes=[["BLUE", 0, 5, 30]])
    first = reader.do("collect", count=1, timeout=5)["samples"]
    assert first == [["BLUE", 0, 5, 30]], first
    # Past the first lease after the write: from here only the participant's
    # traffic, no HEARTBEAT of the owner's, can keep it alive.
    time.sleep(LEASE)
    if weak_side == "kaldrin":
        weak.do("stream", color="BLUE", y=1, interval=0.1, seconds=QUIET + 2)
    else:
        weak.do("stream", color="BLUE", y=1, interval=0.1)
    samples = reader.do("collect", count=1 << 20, timeout=QUIET)["samples"][1:]
    if weak_side != "kaldrin":
        weak.do("stop")
    return samples


@scenario(180)
def quiet_owner_stays_the_owner(scene):
    return quiet_owner(scene, "kaldrin", "kaldrin")


@scenario(181)
def quiet_owner_stays_the_owner_at_peer(scene):
    return quiet_owner(scene, "cyclone", "cyclone")


def test_quiet_owner_stays_the_owner(outcome):
    assert not any(s[2] == 1 for s in outcome), f"the weaker writer's samples passed: {outcome}"


def test_quiet_owner_stays_the_owner_at_peer(outcome):
    assert not any(s[2] == 1 for s in outcome), f"the peer passed the weaker writer's samples: {outcome}"


# --- a MANUAL_BY_TOPIC owner that asserts its liveliness stays the owner ---------------------------

ASSERT_PERIOD = 0.3  # how often the owner asserts, well inside its lease
ASSERTING = 3.0  # how long it asserts, seconds


def peer_owner_that_asserts(scene, liveliness, assertion):
    """A Cyclone owner (strength 5, `liveliness` kind, lease LEASE) writes
    once, then asserts its liveliness by `assertion` every ASSERT_PERIOD for
    ASSERTING seconds while a weaker kaldrin writer streams to a kaldrin
    EXCLUSIVE reader. The reader's samples while it asserts, and when the
    weaker writer took over once it stopped."""
    reader = scene.kaldrin("reader", ownership="Exclusive", depth=None)
    strong = scene.cyclone("writer", ownership="Exclusive", strength=5, liveliness=[liveliness, LEASE])
    weak = scene.kaldrin("writer", ownership="Exclusive", strength=1)
    assert reader.do("match", count=2, timeout=15)["matched"]
    assert strong.do("match", timeout=10)["matched"] and weak.do("match", timeout=10)["matched"]
    strong.do("write", shapes=[["BLUE", 0, 5, 30]])
    assert reader.do("until", y=5, timeout=5)["seconds"] is not None
    strong.do(assertion, interval=ASSERT_PERIOD, seconds=ASSERTING)
    weak.do("stream", color="BLUE", y=1, interval=0.1, seconds=ASSERTING + LEASE + 4)
    while_asserting = reader.do("collect", count=1 << 20, timeout=ASSERTING - 0.5)["samples"]
    # Once it stops, its lease runs out and the weaker writer takes over.
    after = reader.do("until", y=1, timeout=LEASE + 4)
    return while_asserting, after


def owner_that_asserts_at_peer(scene, liveliness, assertion):
    """The mirror: a kaldrin owner asserts by `assertion` while a weaker
    Cyclone writer streams to a Cyclone EXCLUSIVE reader. The reader's
    samples while it asserts, and those of the lease after."""
    reader = scene.cyclone("reader", ownership="Exclusive", depth=None)
    strong = scene.kaldrin("writer", ownership="Exclusive", strength=5, liveliness=[liveliness, LEASE])
    weak = scene.cyclone("writer", ownership="Exclusive", strength=1)
    assert reader.do("match", count=2, timeout=15)["matched"]
    assert strong.do("match", timeout=10)["matched"] and weak.do("match", timeout=10)["matched"]
    strong.do("write", shapes=[["BLUE", 0, 5, 30]])
    assert reader.do("collect", count=1, timeout=5)["samples"] == [["BLUE", 0, 5, 30]]
    strong.do(assertion, interval=ASSERT_PERIOD, seconds=ASSERTING)
    weak.do("stream", color="BLUE", y=1, interval=0.1)
    while_asserting = reader.do("collect", count=1 << 20, timeout=ASSERTING - 0.5)["samples"][1:]
    everything = reader.do("collect", count=1 << 20, timeout=LEASE + 3)["samples"]
    weak.do("stop")
    return while_asserting, everything[1 + len(while_asserting):]


# The owner's assertion as a HEARTBEAT with the liveliness flag.
@scenario(137)
def peer_owner_asserting_by_topic_keeps_ownership(scene):
    return peer_owner_that_asserts(scene, "ManualByTopic", "assert_every")


@scenario(138)
def owner_asserting_by_topic_keeps_ownership_at_peer(scene):
    return owner_that_asserts_at_peer(scene, "ManualByTopic", "assert_every")


# The owner's participant asserts: Cyclone sends participant messages of the
# manual kind in the RTPS layout; ours reach the peer as its
# MANUAL_BY_PARTICIPANT writer's liveliness HEARTBEATs (the peer does not read
# our participant messages as manual assertions).
@scenario(135)
def peer_owner_whose_participant_asserts_keeps_ownership(scene):
    return peer_owner_that_asserts(scene, "ManualByParticipant", "assert_participant_every")


@scenario(136)
def owner_whose_participant_asserts_keeps_ownership_at_peer(scene):
    return owner_that_asserts_at_peer(scene, "ManualByParticipant", "assert_participant_every")


def test_peer_owner_whose_participant_asserts_keeps_ownership(outcome):
    while_asserting, after = outcome
    assert not any(s[2] == 1 for s in while_asserting), \
        f"the weaker writer's samples passed while the owner's participant asserted: {while_asserting}"
    assert after["seconds"] is not None, "the weaker writer never took over once the assertions stopped"


def test_owner_whose_participant_asserts_keeps_ownership_at_peer(outcome):
    while_asserting, after = outcome
    assert not any(s[2] == 1 for s in while_asserting), \
        f"the peer passed the weaker writer's samples while our owner's participant asserted: {while_asserting}"
    assert any(s[2] == 1 for s in after), "the weaker writer never took over once the assertions stopped"


def test_peer_owner_asserting_by_topic_keeps_ownership(outcome):
    while_asserting, after = outcome
    assert not any(s[2] == 1 for s in while_asserting), \
        f"the weaker writer's samples passed while the owner asserted its liveliness: {while_asserting}"
    assert after["seconds"] is not None, "the weaker writer never took over once the owner stopped asserting"


def test_owner_asserting_by_topic_keeps_ownership_at_peer(outcome):
    while_asserting, after = outcome
    assert not any(s[2] == 1 for s in while_asserting), \
        f"the peer passed the weaker writer's samples while our owner asserted its liveliness: {while_asserting}"
    assert any(s[2] == 1 for s in after), "the weaker writer never took over once our owner stopped asserting"
