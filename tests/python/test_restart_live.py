"""End to end between processes: a participant that replaces a killed one
on the same ports is matched and served, and a sample too large for the
reader does not stall the stream behind it. Each scenario runs on a domain
of its own, its participants in child processes (peers/restart_peer.py)."""
import json
import os
import sys
import time

import pytest

from live import Peer, Peers

SCRIPT = os.path.join(os.path.dirname(__file__), "peers", "restart_peer.py")


def start(peers, role, domain, **kwargs):
    peer = Peer([sys.executable, "-u", SCRIPT, role, str(domain), json.dumps(kwargs)], name=role)
    peers.all.append(peer)
    return peer


@pytest.mark.parametrize("domain, restarted, keep_all", [(83, "reader", False), (85, "writer", False),
                                                     (87, "reader", True)])
def test_a_participant_restarted_on_the_same_ports_is_matched_and_served(domain, restarted, keep_all):
    # The first participant of the domain takes metatraffic port index 0; the
    # second one index 1, and so does its replacement once the kill freed it.
    with Peers() as peers:
        if restarted == "reader":
            # A KEEP_ALL writer keeps every sample for the killed reader too
            # (until its lease ends), and still serves the new one.
            stays = start(peers, "writer", domain, keep_all=keep_all)
            stays.expect("ready")
            first = start(peers, "reader", domain, keep_all=keep_all, count=1, timeout=1)
            first.expect("matched", timeout=30)
            stays.send("matched 1")
            stays.expect("matched", timeout=30)
            time.sleep(1)  # every record the first reader received is acknowledged
            first.kill()  # SIGKILL: no disposal, the writer keeps it until its lease ends
            second = start(peers, "reader", domain, keep_all=keep_all, count=5, timeout=20)
            matched = second.expect("matched", timeout=30)
            # Within a few announcement periods (the initial ones come every 200 ms).
            assert matched["after"] < 10
            stays.send("matched 2")  # the killed reader still counts
            assert stays.expect("matched", timeout=30)["count"] == 2
            stays.send("write 5")
            stays.expect("written", timeout=30)
            got = second.expect("received", timeout=40)
        else:
            stays = start(peers, "reader", domain, count=5, timeout=60)
            first = start(peers, "writer", domain)
            first.expect("ready")
            first.send("matched 1")
            first.expect("matched", timeout=30)
            stays.expect("matched", timeout=30)
            time.sleep(1)
            first.kill()
            second = start(peers, "writer", domain)
            second.expect("ready")
            second.send("matched 1")
            second.expect("matched", timeout=30)
            second.send("write 5")
            second.expect("written", timeout=30)
            got = stays.expect("received", timeout=70)
        assert got["heads"] == [f"sample {i}" for i in range(5)]


def test_a_sample_too_large_for_the_reader_does_not_stall_the_stream():
    # The reader takes samples of up to 16777216 octets, encapsulation header
    # included: 16777216 octets of user data are 4 too many. The reader gives
    # that sample up; the writes around it arrive in order.
    domain = 84
    sizes = [10, 20, 16777216, 30, 40]
    with Peers() as peers:
        reader = start(peers, "reader", domain, topic="oversize", keep_all=True, count=4, timeout=30)
        writer = start(peers, "writer", domain, topic="oversize", keep_all=True)
        writer.expect("ready")
        writer.send("matched 1")
        writer.expect("matched", timeout=30)
        reader.expect("matched", timeout=30)
        writer.send("sizes " + ",".join(map(str, sizes)))
        written = writer.expect("written", timeout=60)
        assert written["errors"] == [None] * 5
        got = reader.expect("received", timeout=60)
        assert got["sizes"] == [10, 20, 30, 40]
        assert got["lost"] == 1  # the reader's SAMPLE_LOST status counts it
