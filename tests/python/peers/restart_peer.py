"""Participants for the restart and oversize-sample scenarios, one per child
process.

    python restart_peer.py ROLE DOMAIN [JSON-ARGS]

Reports go to standard output as JSON lines; the test steers through
standard input, one word per line. Every wait is bounded.
"""
import json
import sys
import time

import kaldrin
from steering import expect, report


def endpoints(domain, topic_name, keep_all):
    p = kaldrin.DomainParticipantFactory.instance().create_participant(domain)
    topic = p.create_bytes_topic(topic_name)
    wq, rq = kaldrin.DataWriterQos(), kaldrin.DataReaderQos()
    for q in (wq, rq):
        q.set_reliability("Reliable", 1.0)
    if keep_all:
        wq.set_history("keep_all", 1)
    # The reader keeps every sample until it takes them, whatever the writer.
    rq.set_history("keep_all", 1)
    return p, topic, wq, rq


def take_until(reader, count, timeout):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        try:
            reader.wait_for_data(min(1.0, max(0.01, deadline - time.monotonic())))
        except TimeoutError:
            pass
        got += reader.take()
    return got


def writer(domain, topic="restart", keep_all=False, readers=1):
    """Waits for `readers` matched readers, then writes what it is told:
    "write N" writes N samples b"i"; "sizes a,b,c" writes samples of those
    sizes (reporting each write's error, if any)."""
    p, t, wq, _ = endpoints(domain, topic, keep_all)
    w = p.create_publisher().create_bytes_writer_with_qos(t, wq)
    report("ready")
    while True:
        word = sys.stdin.readline().strip()
        if word == "exit" or not word:
            return
        if word.startswith("matched "):
            n = int(word.split()[1])
            w.wait_for_matched_subscription(n, 60)
            report("matched", count=w.matched_subscription_count())
        elif word.startswith("write "):
            for i in range(int(word.split()[1])):
                w.write(f"sample {i}".encode())
            report("written")
        elif word.startswith("sizes "):
            errors = []
            for size in [int(s) for s in word.split()[1].split(",")]:
                try:
                    w.write(bytes([size % 251]) * size)
                    errors.append(None)
                except Exception as e:  # reported, the test decides
                    errors.append(f"{type(e).__name__}: {e}")
            report("written", errors=errors)


def reader(domain, topic="restart", keep_all=False, count=5, timeout=20):
    """Reports "matched" once a writer matched, then the sizes (and the
    first bytes) of what arrives within `timeout` seconds."""
    p, t, _, rq = endpoints(domain, topic, keep_all)
    r = p.create_subscriber().create_bytes_reader_with_qos(t, rq)
    started = time.monotonic()
    r.wait_for_matched_publication(1, 60)
    report("matched", after=time.monotonic() - started)
    got = take_until(r, count, timeout)
    report("received", sizes=[len(g) for g in got], heads=[g[:16].decode("latin-1") for g in got],
           lost=r.sample_lost_status()[0])
    expect("exit")


ROLES = {"writer": writer, "reader": reader}

if __name__ == "__main__":
    role, domain = sys.argv[1], int(sys.argv[2])
    kwargs = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    ROLES[role](domain, **kwargs)
