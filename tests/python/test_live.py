"""End to end between processes: live participants in fresh child
processes (tests/python/peers/peer.py), each scenario on a domain of its
own. The scenarios selected for a run start together when the first test
asks for its result, so they run side by side; each test then checks what
its scenario saw."""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time

import pytest

from live import ROOT, Peers, helper_path, scenario_registry, selected_scenarios

SCENARIOS, scenario = scenario_registry()


@pytest.fixture(scope="session")
def live(request, tmp_path_factory):
    wanted = selected_scenarios(request, __name__, SCENARIOS)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(wanted)))
    futures = {}
    for name in wanted:
        fn, domain = SCENARIOS[name]
        futures[name] = pool.submit(fn, domain, tmp_path_factory.mktemp(name))
    yield futures
    pool.shutdown(wait=True)


def outcome(live, name):
    return live[name].result(timeout=180)


# --- scenarios -----------------------------------------------------------------------------------


@scenario(domain=30)
def bytes_and_shapes_both_ways(domain, tmp):
    with Peers() as peers:
        a = peers.python("duplex", domain, me="a", other="b", count=5)
        b = peers.python("duplex", domain, me="b", other="a", count=5)
        a.expect("matched")
        b.expect("matched")
        a.send("go")
        b.send("go")
        got = {"a": a.expect("received"), "b": b.expect("received")}
        a.send("exit")
        b.send("exit")
        got["exit"] = [a.wait(), b.wait()]
        return got


@scenario(domain=31)
def large_samples(domain, tmp):
    sizes = [100_000, 102_400, 100_000, 0, 100_000]
    with Peers() as peers:
        reader = peers.python("large_reader", domain, sizes=sizes)
        reader.expect("ready")
        writer = peers.python("large_writer", domain, sizes=sizes)
        writer.expect("written")
        got = reader.expect("received")
        writer.send("exit")
        return sizes, got


@scenario(domain=32)
def keys_dispose_and_unregister(domain, tmp):
    with Peers() as peers:
        writer = peers.python("lifecycle_writer", domain)
        reader = peers.python("lifecycle_reader", domain)
        handles = writer.expect("registered")["handles"]
        reader.expect("ready")
        steps = []
        for word, done in (("write1", "written"), ("write2", "written"), ("lifecycle", "lifecycle-sent"),
                           ("write3", "written")):
            writer.send(word)
            writer.expect(done)
            reader.send(word)
            steps.append(reader.expect("drained"))
        reader.send("exit")
        writer.send("exit")
        return handles, steps


@scenario(domain=33)
def reliable_delivery_in_order(domain, tmp):
    count = 10_000
    with Peers() as peers:
        reader = peers.python("ordered_reader", domain, count=count)
        reader.expect("ready")
        writer = peers.python("ordered_writer", domain, count=count)
        reader.expect("matched")
        writer.send("go")
        writer.expect("written", timeout=60)
        got = reader.expect("received", timeout=60)
        writer.send("exit")
        return count, got


@scenario(domain=34)
def transient_local_late_joiner(domain, tmp):
    with Peers() as peers:
        writer = peers.python("durable_writer", domain, topic="late", durability="TransientLocal", count=10)
        writer.expect("written")
        reader = peers.python("late_reader", domain, topic="late", count=10)
        stored = reader.expect("stored")
        writer.send("more")
        writer.expect("written-more")
        reader.send("take-live")
        live_samples = reader.expect("live")
        writer.send("exit")
        return stored, live_samples


@scenario(domain=35)
def persistent_replay_by_a_new_process(domain, tmp):
    env = dict(os.environ, KALDRIN_DURABILITY_DIR=str(tmp / "durable"))
    with Peers() as peers:
        first = peers.python("durable_writer", domain, env=env, topic="kept", durability="Persistent", count=5)
        first.expect("written")
        first.send("exit")
        first_exit = first.wait()
        files = sorted(str(p.relative_to(tmp)) for p in (tmp / "durable").rglob("*.bin"))
        second = peers.python("durable_writer", domain, env=env, topic="kept", durability="Persistent", count=0)
        second.expect("written")
        reader = peers.python("persistent_reader", domain, topic="kept", count=5)
        reader.expect("ready")
        got = reader.expect("received")
        second.send("exit")
        return first_exit, files, got


@scenario(domain=36)
def partitions(domain, tmp):
    sets = [["A"], ["B"], ["B", "A"], []]
    with Peers() as peers:
        readers = peers.python("partition_readers", domain, partition_sets=sets, count=3)
        readers.expect("ready")
        writer = peers.python("partition_writer", domain, partitions=["A"], matches=2, count=3)
        matched = writer.expect("matched")
        writer.expect("written")
        readers.send("collect")
        got = readers.expect("received")
        writer.send("exit")
        return matched, got


@scenario(domain=37)
def incompatible_qos(domain, tmp):
    kinds = [["Reliable", "Volatile"], ["BestEffort", "Volatile"], ["BestEffort", "TransientLocal"]]
    with Peers() as peers:
        readers = peers.python("qos_readers", domain, kinds=kinds, count=3)
        readers.expect("ready")
        writer = peers.python("qos_writer", domain, reliability="BestEffort", count=3)
        written = writer.expect("written")
        readers.send("collect")
        got = readers.expect("received")
        writer.send("exit")
        return written, got


@scenario(domain=38)
def matched_statuses_follow_a_peer_process(domain, tmp):
    helper = helper_path("short_lease_peer")
    if not os.path.exists(helper):
        return None
    with Peers() as peers:
        watcher = peers.python("departure_watcher", domain)
        watcher.expect("ready")
        seen = []
        for round_ in range(2):
            peer = peers.program([helper, str(domain), "departure"], name="short_lease_peer")
            peer.expect("ready")
            watcher.send("2")  # the watcher's own writer and reader match each other too
            seen.append(watcher.expect("statuses"))
            peer.close_input()  # it ends without a word
            peer.wait()
            watcher.send("1")
            seen.append(watcher.expect("statuses"))
        watcher.send("exit")
        return seen


@scenario(domain=39)
def waits_woken_by_data_while_threads_run(domain, tmp):
    with Peers() as peers:
        reader = peers.python("waiting_reader", domain, topic="wake")
        writer = peers.python("simple_writer", domain, topic="wake")
        writer.expect("matched")
        got = []
        for word in ("one", "two"):
            waiting = reader.expect("waiting")
            time.sleep(0.5)
            writer.send(word)
            wrote = writer.expect("wrote")
            got.append((waiting, wrote, reader.expect("woken")))
        writer.send("exit")
        return got


@scenario(domain=40)
def listeners_on_the_polling_thread(domain, tmp):
    with Peers() as peers:
        reader = peers.python("listening_reader", domain, topic="poll")
        writer = peers.python("simple_writer", domain, topic="poll")
        reader.expect("ready")
        writer.expect("matched")
        writer.send("hello")
        writer.expect("wrote")
        got = reader.expect("calls")
        writer.send("exit")
        return got


@scenario(domain=41)
def discovery_queries_and_ignores(domain, tmp):
    with Peers() as peers:
        target = peers.python("discovery_target", domain)
        target.expect("ready")
        asker = peers.python("discovery_queries", domain)
        got = asker.expect("queries")
        target.send("exit")
        return got


@scenario(domain=42)
def fast_participant_announces_every_100_ms(domain, tmp):
    # A participant announces itself ten times 200 ms apart; after that a
    # fast one every 100 ms, a default one every 5 s.
    env = dict(os.environ, KALDRIN_TICK_PERIOD_MS="1000")  # no effect on a fast participant
    counts = {}
    with Peers() as peers:
        for fast in (True, False):
            counter = peers.python("spdp_counter", domain, seconds=1.0)
            counter.expect("ready")
            subject = peers.python("fast_participant", domain, env=env, fast=fast)
            subject.expect("ready")
            time.sleep(2.5)
            counter.send("count")
            counts[fast] = counter.expect("counted")
            subject.send("exit")
            subject.wait()
    return counts


@scenario(domain=43)
def hot_paths_do_not_leak(domain, tmp):
    with Peers() as peers:
        return peers.python("hot_paths", domain, calls=100_000).expect("grown", timeout=120)


@scenario(domain=0)
def readme_usage(domain, tmp):
    """The two programs of the README, as written there (domain 0)."""
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    programs = dict(re.findall(r"`(\w+\.py)`:\n\n```python\n(.*?)```", text, re.S))
    for name, code in programs.items():
        (tmp / name).write_text(code)
    sub = subprocess.Popen([sys.executable, str(tmp / "subscribe.py")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    pub = subprocess.Popen([sys.executable, str(tmp / "publish.py")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        out, err = sub.communicate(timeout=60)
        pub_out, pub_err = pub.communicate(timeout=60)
    finally:
        sub.kill()
        pub.kill()
    return sorted(programs), sub.returncode, out, err, pub.returncode, pub_err


# --- checks --------------------------------------------------------------------------------------



@scenario(domain=107)
def reader_history_bounds(domain, tmp):
    colours = ["RED", "GREEN", "BLUE"]
    with Peers() as peers:
        reader = peers.python("keep_last_reader", domain)
        writer = peers.python("shape_burst_writer", domain, colours=colours, count=2000)
        reader.expect("ready")
        writer.expect("written")
        reader.send("take")
        taken = reader.expect("taken")
        writer.send("exit")
        assert [reader.wait(), writer.wait()] == [0, 0]
    return taken


@scenario(domain=108)
def slow_keep_all_reader(domain, tmp):
    count, size, bound = 3000, 64 * 1024, 50
    with Peers() as peers:
        reader = peers.python("slow_reader", domain, count=count, bound=bound)
        writer = peers.python("paced_writer", domain, count=count, size=size)
        reader.expect("ready")
        writer.send("go")
        got = reader.expect("received", timeout=150)
        written = writer.expect("written")
        writer.send("exit")
        assert [reader.wait(), writer.wait()] == [0, 0]
    return count, size, bound, got, written

@scenario(domain=56)
def full_reader_of_its_own_participant(domain, tmp):
    count, bound = 50, 10
    with Peers() as peers:
        peer = peers.python("own_full_reader", domain, count=count, bound=bound)
        taken = peer.expect("taken", timeout=30)
        assert peer.wait() == 0
    return count, bound, taken


# --- exclusive ownership and MANUAL_BY_PARTICIPANT liveliness between processes --------------------

SHAPE_PEER = os.path.join(os.path.dirname(__file__), "peers", "interop_shape.py")
LEASE = 1.0  # the strong writer's liveliness lease, seconds


def shape_peer(peers, role, domain, **kwargs):
    """A kaldrin shape endpoint in a process of its own, steered with JSON
    commands (tests/python/peers/interop_shape.py)."""
    peer = peers.program([sys.executable, "-u", SHAPE_PEER, role, str(domain), json.dumps(kwargs)],
                         name=f"kaldrin-{role}")
    peer.expect("ready", timeout=60)
    return peer


def do(peer, what, **args):
    peer.send(json.dumps({"do": what, **args}))
    return peer.expect(what, timeout=args.get("timeout", 15) + 30)


def strong_by_participant_writes_once(peers, domain):
    """An EXCLUSIVE reader, a strong MANUAL_BY_PARTICIPANT writer that has
    written one sample, and a weak writer streaming; each in its process."""
    reader = shape_peer(peers, "reader", domain, ownership="Exclusive", depth=None)
    strong = shape_peer(peers, "writer", domain, ownership="Exclusive", strength=5,
                        liveliness=["ManualByParticipant", LEASE])
    weak = shape_peer(peers, "writer", domain, ownership="Exclusive", strength=1)
    assert do(reader, "match", count=2, timeout=15)["matched"]
    assert do(strong, "match", timeout=10)["matched"] and do(weak, "match", timeout=10)["matched"]
    do(strong, "write", shapes=[["BLUE", 0, 5, 30]])
    assert do(reader, "until", y=5, timeout=5)["seconds"] is not None
    return reader, strong, weak


@scenario(domain=156)
def silent_owner_by_participant_loses_ownership(domain, tmp):
    with Peers() as peers:
        reader, strong, weak = strong_by_participant_writes_once(peers, domain)
        # The owner's process lives on (announcements, heartbeats), silent.
        do(weak, "stream", color="BLUE", y=1, interval=0.1, seconds=12)
        return do(reader, "until", y=1, timeout=9)


@scenario(domain=157)
def owner_whose_participant_asserts_keeps_ownership(domain, tmp):
    asserting = 3.0
    with Peers() as peers:
        reader, strong, weak = strong_by_participant_writes_once(peers, domain)
        do(strong, "assert_participant_every", interval=0.3, seconds=asserting)
        do(weak, "stream", color="BLUE", y=1, interval=0.1, seconds=asserting + LEASE + 5)
        while_asserting = do(reader, "collect", count=1 << 20, timeout=asserting - 0.5)["samples"]
        return while_asserting, do(reader, "until", y=1, timeout=LEASE + 4)


def test_bytes_and_shapes_both_ways(live):
    got = outcome(live, "bytes_and_shapes_both_ways")
    for me, other in (("a", "b"), ("b", "a")):
        assert got[me]["bytes"] == [f"{other} {i}" for i in range(5)]
        assert got[me]["shapes"] == [[other.upper(), i, -i, 10 + i] for i in range(5)]
    assert got["exit"] == [0, 0], "a process with live participants ends cleanly"


def test_large_samples(live):
    sizes, got = outcome(live, "large_samples")
    assert got["sizes"] == sizes
    assert all(got["intact"])


def test_keys_dispose_and_unregister(live):
    handles, steps = outcome(live, "keys_dispose_and_unregister")
    assert handles[0] != handles[1], "two colours, two instances"

    def colours(step, x):
        return sorted(s[0] for s in step["shapes"] if s[1] == x)

    first, again, lifecycle, after = steps
    assert colours(first, 1) == ["BLUE", "GREEN", "RED"] and len(first["shapes"]) == 3
    assert again["shapes"] == [], "one sample per live instance: the second round is filtered"
    assert again["wakes"] >= 1
    assert lifecycle["shapes"] == [], "dispose and unregister carry no sample"
    assert lifecycle["wakes"] >= 1, "the lifecycle changes wake wait_for_data"
    assert colours(after, 3) == ["BLUE", "GREEN", "RED"] and len(after["shapes"]) == 3, (
        "disposed (RED), disposed and unregistered (BLUE) and unregistered (GREEN) instances "
        "were purged, so their colours come back as new instances")
    total_wakes = sum(s["wakes"] for s in steps)
    assert after["calls"] == total_wakes, "data_available once per wait that received something"


def test_reliable_delivery_in_order(live):
    count, got = outcome(live, "reliable_delivery_in_order")
    assert got["gaps"] == [], "no number missing, none out of order"
    assert got["count"] == count


def test_transient_local_late_joiner(live):
    stored, live_samples = outcome(live, "transient_local_late_joiner")
    assert stored["samples"] == [f"late {i}" for i in range(10)], "what the writer kept, in order"
    assert live_samples["samples"] == ["late live"], "then what it writes, once"


def test_persistent_replay_by_a_new_process(live):
    first_exit, files, got = outcome(live, "persistent_replay_by_a_new_process")
    assert first_exit == 0
    assert len(files) == 5 and all(f.startswith("durable/kept/") for f in files)
    assert got["samples"] == [f"kept {i}" for i in range(5)]


def test_partitions(live):
    matched, got = outcome(live, "partitions")
    assert matched["count"] == 2
    a, b, ba, default = got["readers"]
    assert a == {"matched": 1, "samples": ["0", "1", "2"]}
    assert ba == {"matched": 1, "samples": ["0", "1", "2"]}
    assert b == {"matched": 0, "samples": []}
    assert default == {"matched": 0, "samples": []}


def test_incompatible_qos(live):
    written, got = outcome(live, "incompatible_qos")
    assert written["matched"] == 1, "only the compatible reader is matched"
    assert written["calls"][-1] == [1, 1, 1, 1]
    reliable, compatible, durable = got["readers"]
    assert compatible == {"status": [1, 0, 1, 0, 0], "samples": 3, "calls": [[1, 1, 1, 1]]}
    for incompatible in (reliable, durable):  # RELIABLE from a BEST_EFFORT writer; TRANSIENT_LOCAL from VOLATILE
        assert incompatible == {"status": [0, 0, 0, 0, 0], "samples": 0, "calls": [[0, 0, 0, 0]]}, (
            "the listener reports no match, and nothing arrives")


def test_matched_statuses_follow_a_peer_process(live):
    seen = outcome(live, "matched_statuses_follow_a_peer_process")
    if seen is None:
        pytest.skip("kaldrin_helper_short_lease_peer is built with the C++ tests (KALDRIN_BUILD_TESTS)")
    up, down, up_again, down_again = seen
    # The watcher's writer and reader match each other: one match each
    # before and after the peer.
    for statuses in (up, up_again):
        assert statuses["writer"] == [2, 0, 2, 0, 0] and statuses["reader"] == [2, 0, 2, 0, 0]
    for statuses in (down, down_again):
        assert statuses["writer"] == [1, 0, 1, 0, 0] and statuses["reader"] == [1, 0, 1, 0, 0]
    # (total, total change, current, current change); the total is the larger
    # of the last count and the new one.
    rising_and_falling = [[1, 1, 1, 1], [2, 1, 2, 1], [2, 0, 1, -1], [2, 1, 2, 1], [2, 0, 1, -1]]
    assert [c[1] for c in down_again["calls"] if c[0] == "publication"] == rising_and_falling
    assert [c[1] for c in down_again["calls"] if c[0] == "subscription"] == rising_and_falling


def test_waits_woken_by_data_while_threads_run(live):
    got = outcome(live, "waits_woken_by_data_while_threads_run")
    (waiting, wrote, woken), (waiting2, wrote2, woken2) = got
    assert waiting["what"] == "wait_for_data" and woken["samples"] == ["one"]
    assert waiting2["what"] == "waitset" and woken2["samples"] == ["two"] and woken2["triggered"] == 1
    for w, woke in ((wrote, woken), (wrote2, woken2)):
        assert woke["waited"] >= 0.4, "it blocked until the data came"
        assert woke["at"] - w["at"] < 1.0, "and woke soon after it was written"
        assert woke["counted"] > 10_000, "another Python thread ran during the wait"
        assert woke["pause"] < 0.2, "and was never held up for long while the wait blocked"


def test_listeners_on_the_polling_thread(live):
    got = outcome(live, "listeners_on_the_polling_thread")
    calls, main, worker, split = got["calls"], got["main"], got["worker"], got["main_calls_from"]
    assert got["samples"] == ["hello"]
    on_worker, on_main = calls[:split], calls[split:]
    assert {c[0] for c in on_worker} == {"subscription_matched", "data_available"}
    assert all(c[1] == worker for c in on_worker), "called on the thread that waited"
    assert [c[0] for c in on_worker].count("data_available") == 1
    assert [c[0] for c in on_main] == ["publication_matched"]
    assert on_main[0][1] == main
    assert all(got["contains"]), "the handle passed is the endpoint's, an entity of the participant"


def fnv1a64(data, h=0xCBF29CE484222325):
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def discovered_topic_handle(name, type_name):
    h1 = fnv1a64(name.encode())
    h2 = fnv1a64(type_name.encode(), h1)
    kind = h2 >> 56
    key = h1.to_bytes(8, "little") + (h2 & (2**56 - 1)).to_bytes(7, "little") + bytes(
        [kind if kind in (0x02, 0x03, 0x04, 0x07, 0xC1, 0xC2, 0xC3, 0xC4, 0xC7) else 0])
    return fnv1a64(key) or 1


def test_discovery_queries_and_ignores(live):
    got = outcome(live, "discovery_queries_and_ignores")
    found, ignored = got["found"], got["ignored"]
    assert found["count"] == 1 and len(found["participants"]) == 1
    assert found["topics"] == sorted([discovered_topic_handle("found-bytes", "kaldrin::RawBytes"),
                                      discovered_topic_handle("found-shapes", "ShapeType")])
    assert ignored["participants"] == [], "an ignored participant is left out of the list..."
    assert ignored["count"] == 1, "...but still counted"
    assert ignored["topics"] == found["topics"][1:]
    assert got["too_large"] == 'BadParameter { what: "domain_id too large for SPDP port mapping" }'


def test_fast_participant_announces_every_100_ms(live):
    counts = outcome(live, "fast_participant_announces_every_100_ms")
    assert 6 <= counts[True]["count"] <= 14, counts
    assert counts[False]["count"] <= 1, counts


def test_hot_paths_do_not_leak(live):
    got = outcome(live, "hot_paths_do_not_leak")
    assert got["received"] >= 2 * 100_000 * 0.99, "the samples went through"
    assert got["heap"] < 64 * 1024, got
    assert got["rss"] < 8 * 1024 * 1024, got


def test_readme_usage(live):
    programs, sub_rc, out, err, pub_rc, pub_err = outcome(live, "readme_usage")
    assert programs == ["publish.py", "subscribe.py"]
    assert (sub_rc, pub_rc) == (0, 0), err + pub_err
    assert out.splitlines() == [f'Shape(color="BLUE", x={x}, y={2 * x}, shapesize=30)' for x in range(10)]


def test_reader_history_bounds(live):
    taken = outcome(live, "reader_history_bounds")
    assert sorted(taken["shapes"]) == [[c, 1999, 0, 30] for c in ["BLUE", "GREEN", "RED"]], (
        "KEEP_LAST 1: the newest sample of each instance, none of the 1999 before it")
    assert taken["again"] == 0


def test_full_reader_of_its_own_participant(live):
    count, bound, taken = outcome(live, "full_reader_of_its_own_participant")
    reliable, best_effort = taken["reliable"], taken["best_effort"]
    assert reliable["taken"] == list(range(count)), "a reliable sample waits for room, in the writer's order"
    assert reliable["largest"] <= bound
    assert best_effort["taken"] == list(range(bound)), "a best-effort sample without room is dropped"
    lost = count - bound
    assert best_effort["lost"] == [lost, 0], "and counted in SAMPLE_LOST"
    assert best_effort["listener"] == [[lost, lost]], "on_sample_lost saw it"


def test_slow_keep_all_reader(live):
    count, size, bound, got, written = outcome(live, "slow_keep_all_reader")
    assert written["failed"] == 0, "the writer waited for room instead of failing"
    assert got["gaps"] == [] and got["count"] == count, "every sample once and in order"
    assert got["largest"] <= bound + 1, "a take returns no more than the history holds"
    assert got["grown"] < 64 * 1024 * 1024, "what the reader holds stays bounded"


def test_silent_owner_by_participant_loses_ownership(live):
    passed = outcome(live, "silent_owner_by_participant_loses_ownership")
    assert passed["seconds"] is not None, "the weaker writer's samples never passed: the silent owner kept ownership"
    assert passed["seconds"] < LEASE + 2.0, f"took over after {passed['seconds']:.1f} s, not about one lease"


def test_owner_whose_participant_asserts_keeps_ownership(live):
    while_asserting, after = outcome(live, "owner_whose_participant_asserts_keeps_ownership")
    assert not any(s[2] == 1 for s in while_asserting), \
        f"the weaker writer's samples passed while the owner's participant asserted: {while_asserting}"
    assert after["seconds"] is not None, "the weaker writer never took over once the assertions stopped"
