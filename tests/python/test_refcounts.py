"""Hot methods must not leak: 100,000 calls each, on the success and on the error paths.

A debug interpreter counts references (sys.gettotalrefcount); elsewhere tracemalloc shows leaked
Python objects and the resident set size shows leaked native memory.
"""
import gc
import sys
import tracemalloc

import pytest

from kaldrin import (DataReaderListener, DataReaderQos, DataWriterQos, GuardCondition, QueryCondition,
                     ReadCondition, Shape, WaitSet)

CALLS = 100_000


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def hot_paths():
    g = GuardCondition()
    ws = WaitSet()
    ws.attach_guard_condition(g)
    g.set_trigger_value(True)
    empty = WaitSet()
    rc = ReadCondition(1, 2, 3)
    s = Shape("RED", 1, 2)
    wq, rq = DataWriterQos(), DataReaderQos()
    listener = DataReaderListener()
    cb = print

    def guard():
        g.set_trigger_value(True)
        g.get_trigger_value()
        ws.wait(0)
        ws.attach_guard_condition(g)

    def timeout():
        try:
            empty.wait(0)
        except TimeoutError:
            pass

    def shape():
        t = Shape("BLUE", s.x, s.y, shapesize=5)
        t.color = s.color
        t.x = 7
        repr(t)

    def refused_argument():
        try:
            s.x = 2**31
        except OverflowError:
            pass
        try:
            Shape(b"x", 1, 2)
        except TypeError:
            pass

    def conditions():
        rc.get_sample_state_mask()
        rc.get_trigger_value()
        ReadCondition(1, 1, 1, "always")

    def query_condition():
        QueryCondition(1, 1, 1, "x > %0 AND color = 'RED'", ["1"])
        try:
            QueryCondition(1, 1, 1, "x >")
        except RuntimeError:
            pass

    def qos():
        wq.set_reliability("BestEffort", 0.5)
        wq.set_partition(["a", "b"])
        wq.set_user_data(b"abc")
        rq.set_history("KeepAll", 3)
        rq.reliability_kind()
        try:
            rq.set_durability("nope")
        except ValueError:
            pass

    def listeners():
        listener.on_data_available(cb)
        listener.on_sample_lost(callback=None)

    return [guard, timeout, shape, refused_argument, conditions, query_condition, qos, listeners]


@pytest.mark.parametrize("fn", hot_paths(), ids=lambda f: f.__name__)
def test_no_leak_across_100000_calls(fn):
    for _ in range(2000):  # warm up caches and free lists
        fn()
    gc.collect()
    if hasattr(sys, "gettotalrefcount"):
        before = sys.gettotalrefcount()
        for _ in range(CALLS):
            fn()
        gc.collect()
        assert sys.gettotalrefcount() - before < 100
        return
    tracemalloc.start()
    try:
        rss_before = rss_bytes()
        traced_before, _ = tracemalloc.get_traced_memory()
        for _ in range(CALLS):
            fn()
        gc.collect()
        traced_after, _ = tracemalloc.get_traced_memory()
        rss_after = rss_bytes()
    finally:
        tracemalloc.stop()
    # One leaked object per call would be several megabytes.
    assert traced_after - traced_before < 200_000
    assert rss_after - rss_before < 2_000_000
