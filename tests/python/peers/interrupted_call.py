"""Blocks the main thread in one kaldrin call until a signal arrives.

    python interrupted_call.py KIND DOMAIN

Sets up the entities of KIND, reports {"event": "ready"} and makes the call
with a timeout that does not end before the test does (60 s, or 1e12 s). The
test then sends a signal:
(The writes fill a history until a write waits; "ready" then comes once it
has waited for a while.)
- SIGINT: the call must end with KeyboardInterrupt, reported as
  {"event": "interrupted", "in_call": seconds spent in the call}; then the same
  entities are used again and {"event": "after", ...} says what they did.
- SIGUSR1 (KIND "handler_sets_guard"): the handler sets the guard the wait set
  waits for, so the wait returns; reported as {"event": "returned", ...}.
Anything else the call does (a TimeoutError, a result) is reported as
{"event": "ended", "how": ...}.
"""
import itertools
import json
import signal
import sys
import threading
import time

import kaldrin

LONG = 60.0
FOREVER = 1e12
kind, domain = sys.argv[1], int(sys.argv[2])
factory = kaldrin.DomainParticipantFactory.instance()


def report(event, **fields):
    print(json.dumps({"event": event, **fields}), flush=True)


def keep_all_reliable(qos, max_samples, blocking=LONG):
    qos.set_reliability("Reliable", blocking)
    qos.set_history("KeepAll", 1)
    qos.set_resource_limits(max_samples, -1, -1)
    return qos


def drain(reader, until, timeout=20.0):
    """Everything `reader` receives until the sample `until` came."""
    got, end = [], time.monotonic() + timeout
    while until not in got and time.monotonic() < end:
        try:
            reader.wait_for_data(0.2)
        except TimeoutError:
            pass
        got += reader.take()
    return got


def live_bytes(name, reader_qos=None, writer_qos=None, writer_participant=None):
    """A reader (and a writer, from another participant when given) on one
    topic, matched."""
    participant = factory.create_participant_fast(domain)
    topic = participant.create_bytes_topic(name)
    sub = participant.create_subscriber()
    reader = sub.create_bytes_reader_with_qos(topic, reader_qos) if reader_qos else sub.create_bytes_reader(topic)
    wp = writer_participant or participant
    pub = wp.create_publisher()
    wtopic = topic if wp is participant else wp.create_bytes_topic(name)
    writer = pub.create_bytes_writer_with_qos(wtopic, writer_qos) if writer_qos else pub.create_bytes_writer(wtopic)
    writer.wait_for_matched_subscription(1, 20)
    reader.wait_for_matched_publication(1, 20)
    return participant, writer, reader


# Each case: (call, after) where call() blocks and after() uses the same
# entities again and returns what it saw.

def case_wait_for_data():
    _, writer, reader = live_bytes("intr_data")

    def after():
        writer.write(b"after")
        return {"taken": [s.decode() for s in drain(reader, b"after")]}

    return lambda: reader.wait_for_data(LONG), after


def case_shape_wait_for_data_forever():
    participant = factory.create_participant_fast(domain)
    topic = participant.create_shape_topic("intr_shape")
    reader = participant.create_subscriber().create_shape_reader(topic)
    writer = participant.create_publisher().create_shape_writer(topic)
    writer.wait_for_matched_subscription(1, 20)

    def after():
        writer.write(kaldrin.Shape("RED", 1, 2))
        reader.wait_for_data(10)
        return {"taken": [s.color for s in reader.take()]}

    return lambda: reader.wait_for_data(FOREVER), after


def case_wait_for_matched_publication():
    participant = factory.create_participant_fast(domain)
    topic = participant.create_bytes_topic("intr_matched_pub")
    reader = participant.create_subscriber().create_bytes_reader(topic)

    def after():
        participant.create_publisher().create_bytes_writer(topic)
        reader.wait_for_matched_publication(1, 10)
        return {"matched": reader.matched_publication_count()}

    return lambda: reader.wait_for_matched_publication(1, LONG), after


def case_wait_for_matched_subscription_forever():
    participant = factory.create_participant_fast(domain)
    topic = participant.create_shape_topic("intr_matched_sub")
    writer = participant.create_publisher().create_shape_writer(topic)

    def after():
        participant.create_subscriber().create_shape_reader(topic)
        writer.wait_for_matched_subscription(1, 10)
        return {"matched": 1}

    return lambda: writer.wait_for_matched_subscription(1, FOREVER), after


def waitset_case(timeout):
    waitset = kaldrin.WaitSet()
    guard = kaldrin.GuardCondition()
    waitset.attach_guard_condition(guard)

    def after():
        # The wait set is idle again (a wait in progress would refuse this
        # one) and sees the guard.
        guard.set_trigger_value(True)
        return {"triggered": waitset.wait(10)}

    return lambda: waitset.wait(timeout), after


def case_waitset():
    return waitset_case(LONG)


def case_waitset_forever():
    return waitset_case(FOREVER)


def case_take_while_another_thread_waits():
    # Another thread waits for data on the same reader; the main thread's
    # takes get their turn meanwhile.
    _, writer, reader = live_bytes("intr_take")
    waiter = threading.Thread(target=lambda: reader.wait_for_data(LONG), daemon=True)
    waiter.start()

    def call():
        while True:
            reader.take()

    def after():
        writer.write(b"after")
        return {"taken": [s.decode() for s in drain(reader, b"after")]}

    return call, after


def fill(writer):
    """A call that writes numbered samples until a write waits, and reports
    "ready" once one has waited for a while; `written` holds the samples
    whose write returned."""
    written, since = [], [None]

    def watch():
        while since[0] is None or time.monotonic() - since[0] < 1.0:
            time.sleep(0.05)
        report("ready", written=len(written))

    def call():
        threading.Thread(target=watch, daemon=True).start()
        for i in itertools.count():
            since[0] = time.monotonic()
            writer.write(str(i).encode())
            since[0] = None
            written.append(str(i))

    call.reports_ready = True
    return call, written


def write_case(writer, reader):
    call, written = fill(writer)

    def after():
        # The reader gets every sample written before the interrupted write,
        # then the next one; the interrupted sample never comes.
        taken = [s.decode() for s in reader.take()]
        writer.write(b"after")
        return {"written": len(written), "taken": taken + [s.decode() for s in drain(reader, b"after", 60)]}

    return call, after


def case_write_full_local_reader():
    # A reliable KEEP_ALL reader of the same participant that is not taken:
    # once its history is full, a write waits for room in it.
    _, writer, reader = live_bytes("intr_local_full", reader_qos=keep_all_reliable(kaldrin.DataReaderQos(), 2),
                                   writer_qos=keep_all_reliable(kaldrin.DataWriterQos(), 100))
    return write_case(writer, reader)


def case_write_unacknowledged_forever():
    # A reliable KEEP_ALL reader of another participant that is not taken:
    # once its history is full it stops acknowledging, the writer's history
    # fills with what it has not acknowledged, and a write waits for
    # acknowledgements.
    other = factory.create_participant_fast(domain)
    _, writer, reader = live_bytes("intr_unacked", reader_qos=keep_all_reliable(kaldrin.DataReaderQos(), 64),
                                   writer_qos=keep_all_reliable(kaldrin.DataWriterQos(), 64, FOREVER),
                                   writer_participant=other)
    return write_case(writer, reader)


def case_dispose_full_local_reader_forever():
    # A dispose takes a place in the writer's history like a write: with the
    # reliable KEEP_ALL reader of the same participant full, it waits for room.
    participant = factory.create_participant_fast(domain)
    topic = participant.create_shape_topic("intr_dispose")
    reader = participant.create_subscriber().create_shape_reader_with_qos(
        topic, keep_all_reliable(kaldrin.DataReaderQos(), 2))
    writer = participant.create_publisher().create_shape_writer_with_qos(
        topic, keep_all_reliable(kaldrin.DataWriterQos(), 100, FOREVER))
    writer.wait_for_matched_subscription(1, 20)
    writer.register_instance(kaldrin.Shape("RED", 0, 0))
    writer.write(kaldrin.Shape("RED", 1, 1))
    writer.write(kaldrin.Shape("BLUE", 2, 2))

    def after():
        # Nothing was lost, and with room again the same dispose goes through.
        taken = [s.color for s in reader.take()]
        writer.dispose(kaldrin.Shape("RED", 0, 0))
        return {"taken": taken, "disposed": True}

    return lambda: writer.dispose(kaldrin.Shape("RED", 0, 0)), after


def case_write_offline_full_queue_forever():
    # An offline reliable writer keeps what it writes in a local queue that
    # nothing drains: with room for 1 sample the second write waits.
    participant = factory.create_participant_offline(domain)
    topic = participant.create_bytes_topic("intr_offline")
    writer = participant.create_publisher().create_bytes_writer_with_qos(
        topic, keep_all_reliable(kaldrin.DataWriterQos(), 1, FOREVER))
    writer.write(b"1")

    def after():
        # Nothing drains the queue: the writer can only show it still answers.
        return {"status": list(writer.publication_matched_status())}

    return lambda: writer.write(b"blocked"), after


def case_handler_sets_guard():
    waitset = kaldrin.WaitSet()
    guard = kaldrin.GuardCondition()
    waitset.attach_guard_condition(guard)
    signal.signal(signal.SIGUSR1, lambda *_: guard.set_trigger_value(True))
    return lambda: waitset.wait(LONG), None


call, after = globals()["case_" + kind]()
if not getattr(call, "reports_ready", False):
    report("ready")
entered = time.monotonic()
try:
    result = call()
except KeyboardInterrupt:
    report("interrupted", in_call=time.monotonic() - entered)
    report("after", **after())
except TimeoutError:
    report("ended", how="TimeoutError", in_call=time.monotonic() - entered)
else:
    report("returned", result=result, in_call=time.monotonic() - entered)
