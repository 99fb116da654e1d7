"""Participants for the writer-history scenarios (what a writer keeps for
late joiners and lagging readers, and what that costs), one per child
process.

    python history_peer.py ROLE DOMAIN [JSON-ARGS]

Reports go to standard output as JSON lines; the test steers through
standard input, one word per line. Every wait is bounded.
"""
import json
import sys
import time

import kaldrin
from steering import expect, report


def participant(domain):
    return kaldrin.DomainParticipantFactory.instance().create_participant(domain)


def rss():
    """The process's resident set, in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def stuck_reader_qos(reliable=True):
    """A reliable KEEP_ALL reader that holds two samples: until it takes, it
    acknowledges nothing beyond them."""
    qos = kaldrin.DataReaderQos()
    qos.set_history("KeepAll", 1)
    qos.set_resource_limits(2, -1, -1)
    if reliable:
        qos.set_reliability("Reliable", 0.1)
    return qos


def durable_keep_all_writer(domain, topic, durability, count):
    """A KEEP_ALL writer whose durability service keeps all, without limits;
    writes `count` numbered samples, then stays until told "exit"."""
    p = participant(domain)
    qos = kaldrin.DataWriterQos()
    qos.set_durability(durability)
    qos.set_history("KeepAll", 1)
    qos.set_resource_limits(-1, -1, -1)
    qos.set_reliability("Reliable", 5.0)
    qos.set_durability_service(0, "KeepAll", 1, -1, -1, -1)
    w = p.create_publisher().create_bytes_writer_with_qos(p.create_bytes_topic(topic), qos)
    for i in range(count):
        w.write(i.to_bytes(4, "little") + b"kept")
    report("written", count=count)
    expect("exit")


def late_keep_all_reader(domain, topic, count, timeout):
    """A reliable KEEP_ALL TRANSIENT_LOCAL reader created after the writer
    wrote; takes until `count` samples came or `timeout` seconds passed, and
    then for a second more to see what else comes."""
    p = participant(domain)
    qos = kaldrin.DataReaderQos()
    qos.set_history("KeepAll", 1)
    qos.set_resource_limits(-1, -1, -1)
    qos.set_reliability("Reliable", 0.1)
    qos.set_durability("TransientLocal")
    r = p.create_subscriber().create_bytes_reader_with_qos(p.create_bytes_topic(topic), qos)
    r.wait_for_matched_publication(1, 20)
    numbers = []
    deadline = time.monotonic() + timeout
    settle = None
    while time.monotonic() < (deadline if settle is None else min(deadline, settle)):
        try:
            r.wait_for_data(0.2)
        except TimeoutError:
            pass
        numbers += [int.from_bytes(b[:4], "little") for b in r.take()]
        if settle is None and len(numbers) >= count:
            settle = time.monotonic() + 1.0
    report("received", count=len(numbers), first=numbers[:3], last=numbers[-3:],
           in_order=numbers == list(range(len(numbers))))


def keep_all_filler(domain, max_blocking):
    """A reliable KEEP_ALL writer of RED shapes x = 0, 1, ... until a write
    times out (its reader acknowledges nothing), then a dispose of RED."""
    p = participant(domain)
    qos = kaldrin.DataWriterQos()
    qos.set_history("KeepAll", 1)
    qos.set_resource_limits(-1, -1, -1)
    qos.set_reliability("Reliable", max_blocking)
    w = p.create_publisher().create_shape_writer_with_qos(p.create_shape_topic("filled"), qos)
    w.register_instance(kaldrin.Shape("RED", 0, 0, 30))
    w.wait_for_matched_subscription(1, 20)
    expect("go")
    written, write_error = 0, None
    while written < 5000:
        try:
            w.write(kaldrin.Shape("RED", written, 0, 30))
        except Exception as e:  # reported, the test decides
            write_error = type(e).__name__
            break
        written += 1
    try:
        w.dispose(kaldrin.Shape("RED", 0, 0, 30))
        dispose_error = None
    except Exception as e:
        dispose_error = f"{type(e).__name__}: {e}"
    report("filled", written=written, write_error=write_error, dispose_error=dispose_error)
    expect("exit")


def stuck_shape_reader(domain):
    """Takes nothing until told "take", then takes until nothing came for a
    second; reports the x of every RED sample and whether RED was disposed."""
    p = participant(domain)
    r = p.create_subscriber().create_shape_reader_with_qos(p.create_shape_topic("filled"), stuck_reader_qos())
    r.wait_for_matched_publication(1, 20)
    report("ready")
    expect("take")
    xs = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            r.wait_for_data(1.0)
        except TimeoutError:
            break
        xs += [s.x for s in r.take()]
    report("taken", count=len(xs), first=xs[:3], in_order=xs == list(range(len(xs))))


def superseding_writer(domain, count, size):
    """A reliable KEEP_LAST 1 writer of one instance: `count` samples of
    `size` bytes to a reader that never takes; reports its resident set
    before and after."""
    p = participant(domain)
    qos = kaldrin.DataWriterQos()
    qos.set_history("KeepLast", 1)
    qos.set_reliability("Reliable", 1.0)
    w = p.create_publisher().create_bytes_writer_with_qos(p.create_bytes_topic("superseded"), qos)
    w.wait_for_matched_subscription(1, 20)
    # The reader knows the writer too before the first sample goes out.
    report("matched")
    expect("go")
    body = bytearray(size)
    before = rss()
    for i in range(count):
        body[:4] = i.to_bytes(4, "little")
        w.write(bytes(body))
    time.sleep(1.0)  # repairs the reader asks for meanwhile come and go
    report("written", before=before, after=rss())
    expect("exit")


def never_taking_reader(domain):
    p = participant(domain)
    reader = p.create_subscriber().create_bytes_reader_with_qos(p.create_bytes_topic("superseded"),
                                                                stuck_reader_qos())
    report("ready")
    reader.wait_for_matched_publication(1, 20)
    report("matched", rss=rss())
    expect("exit")
    report("held", rss=rss())


def keep_last_durable_writer(domain, count, max_blocking):
    """A TRANSIENT KEEP_LAST 1 writer whose durability service keeps all, and
    a reader of its own participant that holds two samples and takes nothing
    until the writer wrote `count` RED shapes. Reports the writes that failed,
    the slowest write, and what the reader then takes."""
    p = participant(domain)
    topic = p.create_shape_topic("kept_last")
    r = p.create_subscriber().create_shape_reader_with_qos(topic, stuck_reader_qos())
    qos = kaldrin.DataWriterQos()
    qos.set_durability("Transient")
    qos.set_history("KeepLast", 1)
    qos.set_reliability("Reliable", max_blocking)
    qos.set_durability_service(0, "KeepAll", 1, -1, -1, -1)
    w = p.create_publisher().create_shape_writer_with_qos(topic, qos)
    w.wait_for_matched_subscription(1, 20)
    errors, slowest = [], 0.0
    for x in range(count):
        start = time.monotonic()
        try:
            w.write(kaldrin.Shape("RED", x, 0, 30))
        except Exception as e:  # reported, the test decides
            errors.append(type(e).__name__)
        slowest = max(slowest, time.monotonic() - start)
    xs = []
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            r.wait_for_data(0.5)
        except TimeoutError:
            break
        xs += [s.x for s in r.take()]
    report("written", errors=errors, slowest=slowest, taken=xs)
    expect("exit")


ROLES = {f.__name__: f for f in (durable_keep_all_writer, late_keep_all_reader, keep_all_filler, stuck_shape_reader,
                                 superseding_writer, never_taking_reader, keep_last_durable_writer)}

if __name__ == "__main__":
    role, domain = sys.argv[1], int(sys.argv[2])
    kwargs = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    ROLES[role](domain, **kwargs)
