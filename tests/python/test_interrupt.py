"""Ctrl-C reaches a program blocked in a kaldrin call: the call lets the
interpreter's signal handlers run while it waits, ends with KeyboardInterrupt
as soon as a handler raises it, and leaves its entities usable with nothing
lost. Each case runs in a child process (tests/python/peers/interrupted_call.py)
whose main thread blocks in the call with a timeout far beyond the test's
bounds (60 s, or 1e12 s)."""
import os
import signal
import sys
import time

import pytest

from live import Peers

CHILD = os.path.join(os.path.dirname(__file__), "peers", "interrupted_call.py")

# Time the child is given to be inside the call before the signal, and how
# soon after the signal the call must have ended (a loaded machine included;
# the calls themselves would wait 60 s or forever).
SETTLE = 1.0
BOUND = 10.0

# Case: (domain of its live participants, what the same entities do after the
# interrupted call). WRITES: the reader receives every sample whose write
# returned, in order, then the one written after the interrupted write; the
# interrupted sample never comes and nothing before it is lost.
WRITES = "written, then after"
CASES = {
    "wait_for_data": (190, {"taken": ["after"]}),
    "shape_wait_for_data_forever": (191, {"taken": ["RED"]}),
    "wait_for_matched_publication": (192, {"matched": 1}),
    "wait_for_matched_subscription_forever": (193, {"matched": 1}),
    "waitset": (194, {"triggered": 1}),
    "waitset_forever": (194, {"triggered": 1}),
    "take_while_another_thread_waits": (199, {"taken": ["after"]}),
    "write_full_local_reader": (195, WRITES),
    "write_unacknowledged_forever": (196, WRITES),
    "write_offline_full_queue_forever": (197, {"status": [0, 0, 0, 0, 0]}),
    "dispose_full_local_reader_forever": (189, {"taken": ["RED", "BLUE"], "disposed": True}),
}


def start(kind, domain, peers):
    child = peers.program([sys.executable, "-u", CHILD, kind, str(domain)], name=kind)
    child.expect("ready", timeout=30)
    time.sleep(SETTLE)
    return child


@pytest.mark.parametrize("kind", list(CASES))
def test_ctrl_c_interrupts_a_blocking_call(kind):
    domain, expected_after = CASES[kind]
    with Peers() as peers:
        child = start(kind, domain, peers)
        sent = time.monotonic()
        child.proc.send_signal(signal.SIGINT)
        report = child.expect("interrupted", timeout=BOUND)
        assert time.monotonic() - sent < BOUND
        assert report["in_call"] >= SETTLE * 0.5  # the signal came during the call, not before it
        after = child.expect("after", timeout=40)
        del after["event"]
        if expected_after == WRITES:
            assert after["written"] > 0
            expected_after = {"written": after["written"],
                              "taken": [str(i) for i in range(after["written"])] + ["after"]}
        assert after == expected_after
        assert child.wait(timeout=20) == 0, child.err()


def test_a_signal_handler_that_does_not_raise_runs_during_a_wait():
    # The handler sets the guard the wait set waits for: the wait returns with
    # it, long before its timeout.
    with Peers() as peers:
        child = start("handler_sets_guard", 198, peers)
        sent = time.monotonic()
        child.proc.send_signal(signal.SIGUSR1)
        report = child.expect("returned", timeout=BOUND)
        assert time.monotonic() - sent < BOUND
        assert report["result"] == 1
        assert child.wait(timeout=20) == 0, child.err()
