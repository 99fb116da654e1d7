import threading
import time

import pytest

from kaldrin import (INSTANCE_STATE_ANY, SAMPLE_STATE_ANY, VIEW_STATE_ANY, GuardCondition, QueryCondition,
                     ReadCondition, WaitSet)


@pytest.mark.parametrize("masks,mode,expected", [
    ((1, 1, 1), None, True),
    ((0, 1, 1), None, False),
    ((1, 0, 7), "any", False),
    ((1, 2, 4), "any", True),
    ((0, 0, 0), "always", True),
    ((7, 3, 3), "never", False),
])
def test_read_condition_rules(masks, mode, expected):
    rc = ReadCondition(*masks) if mode is None else ReadCondition(*masks, mode)
    assert rc.get_trigger_value() is expected
    assert (rc.get_sample_state_mask(), rc.get_view_state_mask(), rc.get_instance_state_mask()) == masks


@pytest.mark.parametrize("mode,shown", [("ANY", '"ANY"'), (" any", '" any"'), ('x"\n', r'"x\"\n"')])
def test_unknown_state_check_mode(mode, shown):
    with pytest.raises(RuntimeError) as e:
        ReadCondition(1, 1, 1, mode)
    assert str(e.value) == f"unknown state_check_mode {shown}; expected 'any'|'never'|'always'"


def test_query_condition():
    with pytest.raises(RuntimeError) as e:
        QueryCondition(1, 1, 1, "x >")
    assert str(e.value) == ('QueryCondition::new failed: BadParameter { what: '
                            '"QueryCondition: invalid SQL filter expression" }')
    assert QueryCondition(0, 1, 1, "x > 5", ["1", "2", "3"]).get_trigger_value() is False
    assert QueryCondition(1, 1, 1, "x > %0").get_trigger_value() is True
    assert QueryCondition(SAMPLE_STATE_ANY, VIEW_STATE_ANY, INSTANCE_STATE_ANY, "color = 'RED'",
                          query_parameters=()).get_trigger_value() is True


def test_guard_condition():
    g = GuardCondition()
    assert g.get_trigger_value() is False
    g.set_trigger_value(True)
    assert g.get_trigger_value() is True
    g.set_trigger_value(False)
    assert g.get_trigger_value() is False


def test_wait_times_out_after_its_timeout():
    start = time.monotonic()
    with pytest.raises(TimeoutError) as e:
        WaitSet().wait(0.05)
    elapsed = time.monotonic() - start
    assert str(e.value) == "dds timeout"
    assert 0.045 <= elapsed < 1.0


def test_wait_counts_triggered_conditions():
    ws = WaitSet()
    a, b = GuardCondition(), GuardCondition()
    ws.attach_guard_condition(a)
    ws.attach_guard_condition(a)  # the same condition once
    a.set_trigger_value(True)
    assert ws.wait(0) == 1
    assert ws.wait(0) == 1  # waiting does not reset a guard
    ws.attach_guard_condition(b)
    b.set_trigger_value(True)
    assert ws.wait(0) == 2
    ws.attach_read_condition(ReadCondition(1, 1, 1))
    ws.attach_read_condition(ReadCondition(1, 1, 1, "never"))
    ws.attach_query_condition(QueryCondition(1, 1, 1, "a = 1"))
    assert ws.wait(0) == 4


def test_one_guard_in_several_wait_sets():
    g = GuardCondition()
    sets = [WaitSet(), WaitSet()]
    for ws in sets:
        ws.attach_guard_condition(g)
    g.set_trigger_value(True)
    assert [ws.wait(0) for ws in sets] == [1, 1]
    del g  # the wait sets keep the condition alive
    assert [ws.wait(0) for ws in sets] == [1, 1]


def test_condition_limit():
    ws = WaitSet()
    guards = [GuardCondition() for _ in range(1024)]
    for g in guards:
        ws.attach_guard_condition(g)
    with pytest.raises(RuntimeError) as e:
        ws.attach_guard_condition(GuardCondition())
    assert str(e.value) == 'OutOfResources { what: "waitset condition count" }'
    ws.attach_guard_condition(guards[500])  # already attached: accepted
    guards[1023].set_trigger_value(True)
    assert ws.wait(0) == 1


def test_other_threads_run_while_a_thread_waits():
    ws = WaitSet()
    g = GuardCondition()
    ws.attach_guard_condition(g)
    started = threading.Event()
    progress = {"spins": 0, "set_at": None}

    def other():
        started.wait()
        # Pure Python work: it can run only while the waiting thread has
        # released the interpreter lock.
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline:
            progress["spins"] += 1
        progress["set_at"] = time.monotonic()
        g.set_trigger_value(True)

    t = threading.Thread(target=other)
    t.start()
    started.set()
    begin = time.monotonic()
    assert ws.wait(10) == 1
    returned = time.monotonic()
    t.join()
    assert progress["spins"] > 1000
    assert progress["set_at"] is not None and progress["set_at"] >= begin
    assert returned - progress["set_at"] < 0.5  # seen at the next pass, not at the timeout


def test_a_second_wait_on_the_same_wait_set_is_refused():
    ws = WaitSet()
    g = GuardCondition()
    ws.attach_guard_condition(g)
    in_wait = threading.Event()
    result = {}

    def waiter():
        in_wait.set()
        result["n"] = ws.wait(10)

    t = threading.Thread(target=waiter)
    t.start()
    in_wait.wait()
    time.sleep(0.05)
    with pytest.raises(RuntimeError) as e:
        ws.wait(0)
    assert str(e.value) == ('PreconditionNotMet { reason: '
                            '"waitset already in wait() — single-thread-wait per spec" }')
    # Another wait set is waited on independently, and the first wait goes on.
    other = WaitSet()
    with pytest.raises(TimeoutError):
        other.wait(0.01)
    g.set_trigger_value(True)
    t.join(5)
    assert result == {"n": 1}


def test_attach_while_another_thread_waits():
    ws = WaitSet()
    ready = threading.Event()
    result = {}

    def waiter():
        ready.set()
        result["n"] = ws.wait(10)

    t = threading.Thread(target=waiter)
    t.start()
    ready.wait()
    time.sleep(0.02)
    ws.attach_read_condition(ReadCondition(1, 1, 1))
    t.join(5)
    assert result == {"n": 1}


def test_a_deadline_beyond_the_clock_waits_without_deadline():
    ws = WaitSet()
    g = GuardCondition()
    ws.attach_guard_condition(g)
    timer = threading.Timer(0.05, g.set_trigger_value, args=(True,))
    timer.start()
    assert ws.wait(1e19) == 1  # below 2**64 s, far beyond what the clock holds
    timer.join()
