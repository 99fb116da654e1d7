"""Ends the interpreter while daemon threads are inside a kaldrin call.

    python daemon_at_exit.py KIND DOMAIN

Starts a few daemon threads that call one kind of blocking or sending method
in a loop, waits until each has gone round once, and lets the main thread
end. The interpreter then ends those threads as they try to take its lock
back; the process must still exit with status 0.
"""
import sys
import threading
import time

import kaldrin

THREADS = 3
kind, domain = sys.argv[1], int(sys.argv[2])
factory = kaldrin.DomainParticipantFactory.instance()
went_round = threading.Semaphore(0)


def loop(step, per_thread=None):
    """THREADS daemon threads calling step() (or, with `per_thread`, each
    calling a step of its own made by per_thread()) until the process ends."""

    def run():
        my_step = per_thread() if per_thread else step
        first = True
        while True:
            try:
                my_step()
            except TimeoutError:
                pass
            if first:
                went_round.release()
                first = False

    for _ in range(THREADS):
        threading.Thread(target=run, daemon=True).start()


def live_pair():
    participant = factory.create_participant_fast(domain)
    topic = participant.create_bytes_topic("daemon_at_exit")
    writer = participant.create_publisher().create_bytes_writer(topic)
    reader = participant.create_subscriber().create_bytes_reader(topic)
    writer.wait_for_matched_subscription(1, 10)
    return writer, reader


def wait_and_take(reader):
    def step():
        reader.wait_for_data(0.001)
        reader.take()

    return step


def waiting_on_a_wait_set():
    # A wait set has one waiter at a time: one per thread.
    waitset = kaldrin.WaitSet()
    waitset.attach_guard_condition(kaldrin.GuardCondition())
    return lambda: waitset.wait(0.001)


if kind == "wait_set":
    loop(None, per_thread=waiting_on_a_wait_set)
elif kind == "wait_for_matched_subscription":
    participant = factory.create_participant_offline(domain)
    writer = participant.create_publisher().create_bytes_writer(participant.create_bytes_topic("t"))
    loop(lambda: writer.wait_for_matched_subscription(1, 0.001))
elif kind == "wait_for_matched_publication":
    participant = factory.create_participant_offline(domain)
    reader = participant.create_subscriber().create_bytes_reader(participant.create_bytes_topic("t"))
    loop(lambda: reader.wait_for_matched_publication(1, 0.001))
elif kind == "write":
    writer, _ = live_pair()
    loop(lambda: writer.write(b"x" * 64))
elif kind == "wait_for_data":
    writer, reader = live_pair()
    loop(lambda: writer.write(b"x" * 64))
    loop(wait_and_take(reader))
elif kind == "listener":
    # The data-available callback runs on the waiting thread, which takes
    # the lock for it; the callback itself lets the lock go again.
    writer, reader = live_pair()
    listener = kaldrin.DataReaderListener()
    listener.on_data_available(lambda handle: time.sleep(0.0005))
    reader.set_listener(listener, 1 << 10)
    loop(lambda: writer.write(b"x" * 64))
    loop(wait_and_take(reader))
else:
    raise SystemExit(f"unknown kind {kind!r}")

for _ in range(THREADS):
    if not went_round.acquire(timeout=10):
        raise SystemExit("a daemon thread never went round")
time.sleep(0.005)
