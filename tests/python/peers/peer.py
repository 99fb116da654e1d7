"""One live participant in a child process, playing one role of a scenario.

    python peer.py ROLE DOMAIN [JSON-ARGS]

Reports go to standard output as JSON lines ({"event": ..., ...}); the test
steers the peer through standard input, one word per line (`send`).
Every wait is bounded: a peer that waits in vain raises and exits non-zero.
"""
import json
import sys
import threading
import time

import kaldrin
from steering import expect, report


def participant(domain):
    return kaldrin.DomainParticipantFactory.instance().create_participant(domain)


def keep_all_writer_qos(max_blocking):
    """A reliable writer that keeps every sample until each reader has it:
    a write waits up to `max_blocking` seconds for room."""
    qos = kaldrin.DataWriterQos()
    qos.set_history("KeepAll", 1)
    qos.set_resource_limits(-1, -1, -1)
    qos.set_reliability("Reliable", max_blocking)
    return qos


def reader_qos(reliable=True, durability=None, partitions=None):
    """A reader that keeps every sample until taken (KEEP_ALL, up to the
    default bound), so that a burst is taken whole."""
    qos = kaldrin.DataReaderQos()
    qos.set_history("KeepAll", 1)
    qos.set_resource_limits(-1, -1, -1)
    if reliable:
        qos.set_reliability("Reliable", 0.1)
    if durability:
        qos.set_durability(durability)
    if partitions is not None:
        qos.set_partition(partitions)
    return qos


def take_until(reader, count, timeout):
    """Takes until `count` samples arrived or `timeout` seconds passed."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            reader.wait_for_data(min(left, 1.0))
        except TimeoutError:
            pass
        got += reader.take()
    return got


def drain_quietly(reader, quiet=0.3):
    """Takes until nothing arrived for `quiet` seconds; returns the samples
    and how many waits ended with an item (samples or lifecycle changes)."""
    got, wakes = [], 0
    while True:
        try:
            reader.wait_for_data(quiet)
            wakes += 1
        except TimeoutError:
            got += reader.take()
            return got, wakes
        got += reader.take()


def shape_fields(s):
    return [s.color, s.x, s.y, s.shapesize]


# --- roles -------------------------------------------------------------------------------------


def duplex(domain, me, other, count):
    """Writes bytes and shapes on topics named after `me`, reads those of
    `other`, then waits for "exit" so its writers stay for repairs."""
    p = participant(domain)
    pub, sub = p.create_publisher(), p.create_subscriber()
    bw = pub.create_bytes_writer(p.create_bytes_topic(f"bytes-{me}"))
    sw = pub.create_shape_writer(p.create_shape_topic(f"shapes-{me}"))
    br = sub.create_bytes_reader_with_qos(p.create_bytes_topic(f"bytes-{other}"), reader_qos())
    sr = sub.create_shape_reader_with_qos(p.create_shape_topic(f"shapes-{other}"), reader_qos())
    bw.wait_for_matched_subscription(1, 10)
    sw.wait_for_matched_subscription(1, 10)
    br.wait_for_matched_publication(1, 10)
    sr.wait_for_matched_publication(1, 10)
    report("matched")
    expect("go")
    for i in range(count):
        bw.write(f"{me} {i}".encode())
        sw.write(kaldrin.Shape(me.upper(), i, -i, 10 + i))
    got_bytes = take_until(br, count, 10)
    got_shapes = take_until(sr, count, 10)
    report("received", bytes=[b.decode() for b in got_bytes], shapes=[shape_fields(s) for s in got_shapes])
    expect("exit")


def large_writer(domain, sizes):
    p = participant(domain)
    w = p.create_publisher().create_bytes_writer(p.create_bytes_topic("large"))
    w.wait_for_matched_subscription(1, 10)
    for i, size in enumerate(sizes):
        w.write(bytes((i * 31 + k) % 251 for k in range(size)))
    report("written")
    expect("exit")


def large_reader(domain, sizes):
    p = participant(domain)
    r = p.create_subscriber().create_bytes_reader_with_qos(p.create_bytes_topic("large"), reader_qos())
    report("ready")
    got = take_until(r, len(sizes), 20)
    intact = [g == bytes((i * 31 + k) % 251 for k in range(len(g))) for i, g in enumerate(got)]
    report("received", sizes=[len(g) for g in got], intact=intact)


def lifecycle_writer(domain):
    """RED and BLUE on a writer with the default QoS (unregister disposes as
    well), GREEN on one that only unregisters."""
    p = participant(domain)
    topic = p.create_shape_topic("lifecycle")
    pub = p.create_publisher()
    w = pub.create_shape_writer(topic)
    keep = kaldrin.DataWriterQos()
    keep.set_writer_data_lifecycle(False)
    w_keep = pub.create_shape_writer_with_qos(topic, keep)
    w.wait_for_matched_subscription(1, 10)
    w_keep.wait_for_matched_subscription(1, 10)
    handles = [w.register_instance(kaldrin.Shape("RED", 0, 0)), w.register_instance(kaldrin.Shape("BLUE", 0, 0))]
    handles.append(w_keep.register_instance(kaldrin.Shape("GREEN", 0, 0)))
    report("registered", handles=handles)
    for step in (1, 2):
        expect(f"write{step}")
        w.write(kaldrin.Shape("RED", step, 0))
        w.write(kaldrin.Shape("BLUE", step, 0))
        w_keep.write(kaldrin.Shape("GREEN", step, 0))
        report("written", step=step)
    expect("lifecycle")
    w.dispose(kaldrin.Shape("RED", 99, 99))
    w.unregister_instance(kaldrin.Shape("BLUE", 99, 99))
    w_keep.unregister_instance(kaldrin.Shape("GREEN", 99, 99))
    report("lifecycle-sent")
    expect("write3")
    for colour, writer in (("RED", w), ("BLUE", w), ("GREEN", w_keep)):
        writer.write(kaldrin.Shape(colour, 3, 0))
    report("written", step=3)
    expect("exit")


def lifecycle_reader(domain):
    """A reader that returns one sample per instance for its whole life
    (infinite minimum separation) and purges disposed and writerless
    instances at once: a colour comes back only after its instance went."""
    p = participant(domain)
    qos = reader_qos()
    qos.set_time_based_filter(-1)  # negative: infinite
    qos.set_reader_data_lifecycle(0, 0)
    r = p.create_subscriber().create_shape_reader_with_qos(p.create_shape_topic("lifecycle"), qos)
    calls = []
    listener = kaldrin.DataReaderListener()
    listener.on_data_available(lambda handle: calls.append(handle))
    r.set_listener(listener, 1 << 10)
    r.wait_for_matched_publication(2, 10)
    report("ready")
    while True:
        word = sys.stdin.readline().strip()
        if word == "exit":
            return
        got, wakes = drain_quietly(r)
        report("drained", step=word, shapes=[shape_fields(s) for s in got], wakes=wakes, calls=len(calls))


def ordered_writer(domain, count):
    p = participant(domain)
    qos = kaldrin.DataWriterQos()
    # A history that holds the whole run: whatever a busy reader's socket
    # drops can be repaired. (Writes never wait for acknowledgements, so a
    # shallower history can be overtaken by a writer this fast.)
    qos.set_history("KeepLast", count)
    qos.set_resource_limits(-1, -1, -1)
    w = p.create_publisher().create_bytes_writer_with_qos(p.create_bytes_topic("ordered"), qos)
    w.wait_for_matched_subscription(1, 10)
    expect("go")  # the reader knows this writer too
    t0 = time.monotonic()
    for i in range(count):
        w.write(i.to_bytes(4, "little"))
    report("written", seconds=time.monotonic() - t0)
    expect("exit")


def ordered_reader(domain, count):
    p = participant(domain)
    r = p.create_subscriber().create_bytes_reader_with_qos(p.create_bytes_topic("ordered"), reader_qos())
    report("ready")
    r.wait_for_matched_publication(1, 10)
    report("matched")
    got = take_until(r, count, 30)
    numbers = [int.from_bytes(b, "little") for b in got]
    gaps = [[a, b] for a, b in zip([-1] + numbers, numbers) if b != a + 1]
    report("received", count=len(numbers), gaps=gaps[:10])


def durable_writer(domain, topic, durability, count, first=0):
    p = participant(domain)
    qos = kaldrin.DataWriterQos()
    qos.set_durability(durability)
    qos.set_history("KeepLast", 100)
    qos.set_durability_service(0, "KeepLast", 100, -1, -1, -1)  # what TRANSIENT and PERSISTENT keep
    w = p.create_publisher().create_bytes_writer_with_qos(p.create_bytes_topic(topic), qos)
    for i in range(first, first + count):
        w.write(f"{topic} {i}".encode())
    report("written")
    while True:
        word = sys.stdin.readline().strip()
        if word != "more":
            return
        w.write(f"{topic} live".encode())
        report("written-more")


def late_reader(domain, topic, count):
    """A TRANSIENT_LOCAL reader created after the writer wrote."""
    p = participant(domain)
    r = p.create_subscriber().create_bytes_reader_with_qos(p.create_bytes_topic(topic),
                                                           reader_qos(durability="TransientLocal"))
    r.wait_for_matched_publication(1, 10)
    report("stored", samples=[b.decode() for b in take_until(r, count, 10)])
    expect("take-live")
    report("live", samples=[b.decode() for b in take_until(r, 1, 10)])


def persistent_reader(domain, topic, count):
    p = participant(domain)
    r = p.create_subscriber().create_bytes_reader_with_qos(p.create_bytes_topic(topic),
                                                           reader_qos(durability="TransientLocal"))
    report("ready")
    got = take_until(r, count, 10)
    report("received", samples=[b.decode() for b in got])


def partition_writer(domain, partitions, matches, count):
    p = participant(domain)
    qos = kaldrin.DataWriterQos()
    qos.set_partition(partitions)
    w = p.create_publisher().create_bytes_writer_with_qos(p.create_bytes_topic("parted"), qos)
    w.wait_for_matched_subscription(matches, 10)
    time.sleep(0.5)  # a match that should not be would have come by now
    report("matched", count=w.matched_subscription_count())
    for i in range(count):
        w.write(b"%d" % i)
    report("written")
    expect("exit")


def partition_readers(domain, partition_sets, count):
    p = participant(domain)
    t = p.create_bytes_topic("parted")
    sub = p.create_subscriber()
    readers = [sub.create_bytes_reader_with_qos(t, reader_qos(partitions=ps)) for ps in partition_sets]
    report("ready")
    expect("collect")
    results = []
    for r in readers:
        got = take_until(r, count, 3)
        results.append({"matched": r.matched_publication_count(), "samples": [b.decode() for b in got]})
    report("received", readers=results)


def qos_writer(domain, reliability, count):
    p = participant(domain)
    qos = kaldrin.DataWriterQos()
    qos.set_reliability(reliability, 0.1)
    w = p.create_publisher().create_bytes_writer_with_qos(p.create_bytes_topic("qos"), qos)
    calls = []
    listener = kaldrin.DataWriterListener()
    listener.on_publication_matched(lambda h, status: calls.append(list(status)))
    w.set_listener(listener, 1 << 13)
    w.wait_for_matched_subscription(1, 10)
    time.sleep(0.5)  # a match that should not be would have come by now
    for i in range(count):
        w.write(b"%d" % i)
    report("written", matched=w.matched_subscription_count(), calls=calls)
    expect("exit")


def qos_readers(domain, kinds, count):
    """One reader per (reliability, durability) pair, each with a
    subscription-matched listener."""
    p = participant(domain)
    t = p.create_bytes_topic("qos")
    sub = p.create_subscriber()
    readers = []
    for reliability, durability in kinds:
        qos = reader_qos(reliable=False, durability=durability)
        qos.set_reliability(reliability, 0.1)
        r = sub.create_bytes_reader_with_qos(t, qos)
        seen = []
        listener = kaldrin.DataReaderListener()
        listener.on_subscription_matched(lambda h, status, seen=seen: seen.append(list(status)))
        r.set_listener(listener, 1 << 14)
        readers.append((r, seen))
    report("ready")
    expect("collect")
    results = []
    for r, seen in readers:
        got = take_until(r, count, 2)
        results.append({"status": list(r.subscription_matched_status()), "samples": len(got), "calls": seen})
    report("received", readers=results)


def departure_watcher(domain):
    """A writer and a reader whose matched statuses follow a peer that
    comes and goes; listener calls are reported in order."""
    p = participant(domain)
    topic = p.create_bytes_topic("departure")
    w = p.create_publisher().create_bytes_writer(topic)
    r = p.create_subscriber().create_bytes_reader(topic)
    calls = []
    wl = kaldrin.DataWriterListener()
    wl.on_publication_matched(lambda h, s: calls.append(["publication", list(s)]))
    w.set_listener(wl, 1 << 13)
    rl = kaldrin.DataReaderListener()
    rl.on_subscription_matched(lambda h, s: calls.append(["subscription", list(s)]))
    r.set_listener(rl, 1 << 14)
    w.matched_subscription_count()
    r.matched_publication_count()
    report("ready")
    while True:
        word = sys.stdin.readline().strip()
        if word == "exit":
            return
        want = int(word)  # the matched count to wait for, on both sides
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if w.matched_subscription_count() == want and r.matched_publication_count() == want:
                break
            time.sleep(0.05)
        report("statuses", writer=list(w.publication_matched_status()),
               reader=list(r.subscription_matched_status()), calls=calls)


def counter_thread():
    """A Python thread that counts while it may run, and keeps the longest
    time it could not run since `pause` was last set to 0 (a call that keeps
    the interpreter lock stalls it for the whole call)."""
    state = {"n": 0, "run": True, "pause": 0.0, "last": time.monotonic()}

    def run():
        while state["run"]:
            state["n"] += 1
            now = time.monotonic()
            state["pause"] = max(state["pause"], now - state["last"])
            state["last"] = now

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return state


def simple_writer(domain, topic):
    p = participant(domain)
    w = p.create_publisher().create_bytes_writer(p.create_bytes_topic(topic))
    w.wait_for_matched_subscription(1, 10)
    report("matched")
    while True:
        word = sys.stdin.readline().strip()
        if word == "exit" or not word:
            return
        w.write(word.encode())
        report("wrote", at=time.time())


def waiting_reader(domain, topic):
    """Blocks in wait_for_data, then in WaitSet.wait (its guard set by a
    thread that waits for data), while another Python thread counts."""
    p = participant(domain)
    r = p.create_subscriber().create_bytes_reader_with_qos(p.create_bytes_topic(topic), reader_qos())
    r.wait_for_matched_publication(1, 10)
    counter = counter_thread()

    # 1. wait_for_data on this thread.
    report("waiting", what="wait_for_data")
    counter["pause"] = 0.0
    before, t0 = counter["n"], time.monotonic()
    r.wait_for_data(10)
    woke_at, waited = time.time(), time.monotonic() - t0
    counted = counter["n"] - before
    time.sleep(0.01)  # the counter notes its last stall
    report("woken", what="wait_for_data", waited=waited, at=woke_at, counted=counted, pause=counter["pause"],
           samples=[b.decode() for b in r.take()])

    # 2. A WaitSet whose guard condition a waiting thread sets.
    guard = kaldrin.GuardCondition()
    ws = kaldrin.WaitSet()
    ws.attach_guard_condition(guard)

    def wait_then_signal():
        r.wait_for_data(10)
        guard.set_trigger_value(True)

    waiter = threading.Thread(target=wait_then_signal)
    waiter.start()
    report("waiting", what="waitset")
    counter["pause"] = 0.0
    before, t0 = counter["n"], time.monotonic()
    triggered = ws.wait(10)
    woke_at, waited = time.time(), time.monotonic() - t0
    counted = counter["n"] - before
    waiter.join()
    time.sleep(0.01)  # the counter notes its last stall
    report("woken", what="waitset", triggered=triggered, waited=waited, at=woke_at, counted=counted,
           pause=counter["pause"],
           samples=[b.decode() for b in r.take()])
    counter["run"] = False


def listening_reader(domain, topic):
    """Listener callbacks note the thread they run on; the reader is polled
    from a worker thread and from the main thread."""
    p = participant(domain)
    t = p.create_bytes_topic(topic)
    w = p.create_publisher().create_bytes_writer(p.create_bytes_topic(topic + "-back"))
    r = p.create_subscriber().create_bytes_reader_with_qos(t, reader_qos())
    calls = []
    listener = kaldrin.DataReaderListener()
    listener.on_subscription_matched(lambda h, s: calls.append(["subscription_matched", threading.get_ident(), h]))
    listener.on_data_available(lambda h: calls.append(["data_available", threading.get_ident(), h]))
    r.set_listener(listener, (1 << 14) | (1 << 10))
    wl = kaldrin.DataWriterListener()
    wl.on_publication_matched(lambda h, s: calls.append(["publication_matched", threading.get_ident(), h]))
    w.set_listener(wl, 1 << 13)
    worker_ident = []

    def worker():
        worker_ident.append(threading.get_ident())
        r.wait_for_matched_publication(1, 10)
        r.wait_for_data(10)

    thread = threading.Thread(target=worker)
    thread.start()
    report("ready")
    thread.join()
    main_calls_from = len(calls)
    r.subscription_matched_status()  # no change: no call
    w.matched_subscription_count()  # the first poll always reports
    report("calls", calls=calls, main=threading.get_ident(), worker=worker_ident[0], main_calls_from=main_calls_from,
           contains=[p.contains_entity(c[2]) for c in calls], samples=[b.decode() for b in r.take()])


def discovery_target(domain):
    """A participant with a bytes writer and a shape reader to be found."""
    p = participant(domain)
    p.create_publisher().create_bytes_writer(p.create_bytes_topic("found-bytes"))
    p.create_subscriber().create_shape_reader(p.create_shape_topic("found-shapes"))
    report("ready")
    expect("exit")


def discovery_queries(domain):
    p = participant(domain)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (p.discovered_participants_count() < 1 or len(p.get_discovered_topics()) < 2):
        time.sleep(0.05)
    found = {"count": p.discovered_participants_count(), "participants": p.get_discovered_participants(),
             "topics": p.get_discovered_topics()}
    for h in found["participants"]:
        p.ignore_participant(h)
    p.ignore_topic(found["topics"][0])
    ignored = {"count": p.discovered_participants_count(), "participants": p.get_discovered_participants(),
               "topics": p.get_discovered_topics()}
    try:
        kaldrin.DomainParticipantFactory.instance().create_participant(233)
        too_large = None
    except RuntimeError as e:
        too_large = str(e)
    report("queries", found=found, ignored=ignored, too_large=too_large)


def fast_participant(domain, fast):
    f = kaldrin.DomainParticipantFactory.instance()
    p = f.create_participant_fast(domain) if fast else f.create_participant(domain)
    report("ready", domain=p.domain_id)
    expect("exit")


def spdp_counter(domain, seconds):
    """Counts the SPDP datagrams that reach the domain's multicast port."""
    import socket
    import struct
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 7400 + 250 * domain))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.0.1"), socket.inet_aton("127.0.0.1")))
    s.settimeout(0.1)
    report("ready")
    expect("count")
    s.setblocking(False)
    try:
        while True:
            s.recv(65536)  # what came before the count began
    except BlockingIOError:
        s.settimeout(0.1)
    times = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        if data[:4] == b"RTPS":
            times.append(time.monotonic())
    report("counted", count=len(times), times=[round(t - deadline + seconds, 3) for t in times])


def hot_paths(domain, calls):
    """The write, take and poll paths of a live pair in one participant,
    `calls` times each; reports what the Python heap and the resident set
    grew by over the second half."""
    import gc
    import tracemalloc

    p = participant(domain)
    bt, st = p.create_bytes_topic("hot-bytes"), p.create_shape_topic("hot-shapes")
    pub, sub = p.create_publisher(), p.create_subscriber()
    bw, sw = pub.create_bytes_writer(bt), pub.create_shape_writer(st)
    br = sub.create_bytes_reader_with_qos(bt, reader_qos())
    sr = sub.create_shape_reader_with_qos(st, reader_qos())
    listener = kaldrin.DataReaderListener()
    listener.on_data_available(lambda h: None)
    br.set_listener(listener, 1 << 10)
    bw.wait_for_matched_subscription(1, 10)
    sw.wait_for_matched_subscription(1, 10)
    payload, shape, missing = b"x" * 64, kaldrin.Shape("RED", 1, 2), kaldrin.Shape("NONE", 0, 0)
    sw.register_instance(shape)
    received = [0]

    def round_():
        bw.write(payload)
        sw.write(shape)
        sw.dispose(shape)
        try:
            sw.unregister_instance(missing)
        except RuntimeError:
            pass
        br.wait_for_data(1)
        received[0] += len(br.take()) + len(sr.take())
        bw.publication_matched_status()
        br.subscription_matched_status()

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    for _ in range(calls // 2):
        round_()
    gc.collect()
    tracemalloc.start()
    heap0, rss0 = tracemalloc.get_traced_memory()[0], rss()
    for _ in range(calls // 2):
        round_()
    gc.collect()
    heap1, rss1 = tracemalloc.get_traced_memory()[0], rss()
    report("grown", heap=heap1 - heap0, rss=rss1 - rss0, received=received[0])


def shape_burst_writer(domain, colours, count):
    """Writes `count` samples of each colour in one burst (x = 0 .. count-1)."""
    p = participant(domain)
    qos = keep_all_writer_qos(max_blocking=10)
    w = p.create_publisher().create_shape_writer_with_qos(p.create_shape_topic("burst"), qos)
    w.wait_for_matched_subscription(1, 10)
    for x in range(count):
        for colour in colours:
            w.write(kaldrin.Shape(colour, x, 0, 30))
    report("written")
    expect("exit")


def keep_last_reader(domain):
    """A KEEP_LAST 1 reader that takes only when told, once the burst is in."""
    p = participant(domain)
    qos = reader_qos()
    qos.set_history("KeepLast", 1)
    r = p.create_subscriber().create_shape_reader_with_qos(p.create_shape_topic("burst"), qos)
    r.wait_for_matched_publication(1, 10)
    report("ready")
    expect("take")
    time.sleep(0.5)  # what is still on its way arrives
    first = r.take()
    report("taken", shapes=[shape_fields(s) for s in first], again=len(r.take()))


def paced_writer(domain, count, size):
    """A reliable KEEP_ALL writer of `count` numbered samples of `size` bytes,
    as fast as its flow control lets it."""
    p = participant(domain)
    qos = keep_all_writer_qos(max_blocking=30)
    w = p.create_publisher().create_bytes_writer_with_qos(p.create_bytes_topic("paced"), qos)
    w.wait_for_matched_subscription(1, 10)
    expect("go")
    t0 = time.monotonic()
    failed = 0
    for i in range(count):
        try:
            w.write(i.to_bytes(4, "little") + bytes(size - 4))
        except TimeoutError:
            failed += 1
    report("written", seconds=time.monotonic() - t0, failed=failed)
    expect("exit")


def slow_reader(domain, count, bound):
    """A reliable KEEP_ALL reader of `bound` samples whose taker is slower
    than the network: reports the largest take, its memory growth and
    whether every sample came once and in order."""
    p = participant(domain)
    qos = reader_qos()
    qos.set_resource_limits(bound, -1, -1)
    r = p.create_subscriber().create_bytes_reader_with_qos(p.create_bytes_topic("paced"), qos)
    r.wait_for_matched_publication(1, 10)

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    rss0 = rss()
    report("ready")
    numbers, largest, grown = [], 0, 0
    deadline = time.monotonic() + 120
    while len(numbers) < count and time.monotonic() < deadline:
        try:
            r.wait_for_data(1.0)
        except TimeoutError:
            pass
        got = r.take()
        largest = max(largest, len(got))
        numbers += [int.from_bytes(b[:4], "little") for b in got]
        grown = max(grown, rss() - rss0)
        time.sleep(0.01)  # slower than the network
    gaps = [[a, b] for a, b in zip([-1] + numbers, numbers) if b != a + 1]
    report("received", count=len(numbers), gaps=gaps[:10], largest=largest, grown=grown)


def own_full_reader(domain, count, bound):
    """One participant: a KEEP_LAST 1 writer writes `count` samples while its
    KEEP_ALL reader of `bound` samples does not take; then the reader takes
    for 4 s. A reliable pair of shapes (one instance, one colour, each), then
    a best-effort pair of byte samples whose reader listens for lost ones."""
    p = participant(domain)

    def pair(create_writer, create_reader, topic, reliability):
        wq = kaldrin.DataWriterQos()
        wq.set_history("KeepLast", 1)
        wq.set_reliability(reliability, 0.1)
        w = create_writer(p.create_publisher(), topic, wq)
        rq = reader_qos(reliable=reliability == "Reliable")
        rq.set_resource_limits(bound, -1, -1)
        r = create_reader(p.create_subscriber(), topic, rq)
        r.wait_for_matched_publication(1, 10)
        return w, r

    def take_for(r, number):
        taken, largest = [], 0
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            got = r.take()
            largest = max(largest, len(got))
            taken += [number(s) for s in got]
            time.sleep(0.05)
        return {"taken": taken, "largest": largest}

    w, r = pair(lambda pub, t, q: pub.create_shape_writer_with_qos(t, q),
                lambda sub, t, q: sub.create_shape_reader_with_qos(t, q), p.create_shape_topic("own"), "Reliable")
    for i in range(count):
        w.write(kaldrin.Shape(f"C{i:03}", i, 0, 30))
    reliable = take_for(r, lambda s: s.x)

    w, r = pair(lambda pub, t, q: pub.create_bytes_writer_with_qos(t, q),
                lambda sub, t, q: sub.create_bytes_reader_with_qos(t, q), p.create_bytes_topic("own-bytes"),
                "BestEffort")
    lost = []
    listener = kaldrin.DataReaderListener()
    listener.on_sample_lost(lambda h, status: lost.append(list(status)))
    r.set_listener(listener, 1 << 7)
    for i in range(count):
        w.write(i.to_bytes(4, "little"))
    best_effort = take_for(r, lambda b: int.from_bytes(b, "little"))
    best_effort.update(lost=list(r.sample_lost_status()), listener=lost)
    report("taken", reliable=reliable, best_effort=best_effort)


ROLES = {f.__name__: f for f in (
    duplex, large_writer, large_reader, lifecycle_writer, lifecycle_reader, ordered_writer, ordered_reader,
    durable_writer, late_reader, persistent_reader, partition_writer, partition_readers, qos_writer, qos_readers,
    departure_watcher, simple_writer, waiting_reader, listening_reader, discovery_target, discovery_queries,
    fast_participant, spdp_counter, hot_paths, shape_burst_writer, keep_last_reader, paced_writer, slow_reader,
    own_full_reader)}

if __name__ == "__main__":
    role, domain = sys.argv[1], int(sys.argv[2])
    kwargs = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    ROLES[role](domain, **kwargs)
