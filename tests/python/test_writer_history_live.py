"""End to end between processes: what a writer keeps for late joiners and
lagging readers, and what that costs it. Each scenario runs on a domain of
its own (114 to 117, 172), its participants in child processes
(peers/history_peer.py)."""
import json
import os
import sys
import time

import pytest

from live import Peer, Peers

SCRIPT = os.path.join(os.path.dirname(__file__), "peers", "history_peer.py")


def start(peers, role, domain, env=None, **kwargs):
    peer = Peer([sys.executable, "-u", SCRIPT, role, str(domain), json.dumps(kwargs)], env=env, name=role)
    peers.all.append(peer)
    return peer


STORED = 1501  # more than a KEEP_ALL history holds by default (1024)


@pytest.mark.parametrize("durability, domain", [("Persistent", 114), ("Transient", 115)])
def test_a_late_joiner_gets_everything_the_durability_service_keeps(durability, domain, tmp_path):
    env = dict(os.environ, KALDRIN_DURABILITY_DIR=str(tmp_path / "durable"))
    with Peers() as peers:
        first = start(peers, "durable_keep_all_writer", domain, env=env, topic="kept", durability=durability,
                      count=STORED)
        first.expect("written", timeout=60)
        if durability == "Persistent":
            # Killed: the samples on disk are all that is left of it; a new
            # writer of the topic serves them.
            first.kill()
            assert len(list((tmp_path / "durable").rglob("*.bin"))) == STORED
            second = start(peers, "durable_keep_all_writer", domain, env=env, topic="kept", durability=durability,
                           count=0)
            second.expect("written", timeout=60)
        reader = start(peers, "late_keep_all_reader", domain, topic="kept", count=STORED, timeout=60)
        got = reader.expect("received", timeout=90)
    assert got["count"] == STORED, got
    assert got["in_order"], got


def test_a_full_keep_all_writer_waits_and_drops_nothing_a_reader_lacks():
    # The reader holds two samples and takes nothing: it stops acknowledging,
    # the writer's history fills, and then every write and the dispose wait
    # and time out instead of dropping the oldest sample the reader lacks.
    domain = 116
    with Peers() as peers:
        reader = start(peers, "stuck_shape_reader", domain)
        writer = start(peers, "keep_all_filler", domain, max_blocking=0.5)
        reader.expect("ready", timeout=30)
        writer.send("go")
        filled = writer.expect("filled", timeout=60)
        reader.send("take")
        taken = reader.expect("taken", timeout=90)
        writer.send("exit")
    assert filled["write_error"] == "TimeoutError", filled
    assert (filled["dispose_error"] or "").startswith("TimeoutError"), filled
    assert taken["count"] == filled["written"], (filled, taken)
    assert taken["in_order"], taken


def test_a_keep_last_writer_and_a_full_reader_keep_memory_within_their_qos():
    # KEEP_LAST 1 of one instance, 1500 samples of 1 MiB, to a reliable reader
    # that never takes (and so stops acknowledging): the writer keeps its one
    # sample and superseded ones within half a megabyte, not a gigabyte.
    domain = 117
    with Peers() as peers:
        reader = start(peers, "never_taking_reader", domain)
        reader.expect("ready", timeout=30)
        writer = start(peers, "superseding_writer", domain, count=1500, size=1 << 20)
        writer.expect("matched", timeout=30)
        ready = reader.expect("matched", timeout=30)
        writer.send("go")
        written = writer.expect("written", timeout=120)
        time.sleep(1.0)  # what the reader is sent meanwhile has arrived
        reader.send("exit")
        held = reader.expect("held", timeout=30)
        writer.send("exit")
    grown = written["after"] - written["before"]
    print(f"writer RSS: {written['before'] / 2**20:.0f} MiB before, {written['after'] / 2**20:.0f} MiB after")
    assert grown < 64 * 2**20, written
    # The reader keeps its history of 2 samples and at most a megabyte of
    # held ones: its memory follows its QoS too, not the writer's pace.
    print(f"reader RSS: {ready['rss'] / 2**20:.0f} MiB before, {held['rss'] / 2**20:.0f} MiB after")
    assert held["rss"] - ready["rss"] < 64 * 2**20, (ready, held)


def test_a_keep_last_writer_with_a_keep_all_durability_service_never_waits():
    # KEEP_LAST 1 decides that the writer writes on; its durability service's
    # KEEP_ALL only what late joiners get. The reader of its own participant,
    # full after two samples, gets those two and then the newest one.
    with Peers() as peers:
        writer = start(peers, "keep_last_durable_writer", 172, count=50, max_blocking=0.2)
        written = writer.expect("written", timeout=60)
        writer.send("exit")
    assert written["errors"] == [], written
    assert written["slowest"] < 0.15, written
    assert written["taken"] == [0, 1, 49], written
