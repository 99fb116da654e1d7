"""The entity classes on offline participants (no sockets, no threads):
arguments, results, errors with their texts and notes, docstrings, and the
interpreter lock released where a call may block. Live exchanges are in
test_live.py."""
import inspect
import math
import os
import threading
import time

import pytest

import kaldrin
from conftest import notes_of

FACTORY = kaldrin.DomainParticipantFactory.instance()


@pytest.fixture
def participant():
    return FACTORY.create_participant_offline(0)


@pytest.fixture
def bytes_topic(participant):
    return participant.create_bytes_topic("bytes")


@pytest.fixture
def shape_topic(participant):
    return participant.create_shape_topic("shapes")


@pytest.fixture
def publisher(participant):
    return participant.create_publisher()


@pytest.fixture
def subscriber(participant):
    return participant.create_subscriber()


def bounded_writer(publisher, topic, *, reliability, blocking, max_samples):
    qos = kaldrin.DataWriterQos()
    qos.set_reliability(reliability, blocking)
    qos.set_resource_limits(max_samples, 10, 100)
    return publisher.create_bytes_writer_with_qos(topic, qos)


# --- docstrings and signatures ----------------------------------------------------------------

DOCS = [
    (kaldrin.DomainParticipantFactory, "instance", "()", "Singleton."),
    (kaldrin.DomainParticipantFactory, "create_participant_offline", "($self, domain_id)",
     "Offline participant (no UDP bind) — ideal for unit tests."),
    (kaldrin.DomainParticipantFactory, "create_participant", "($self, domain_id)",
     "Live participant with UDP + SPDP/SEDP."),
    (kaldrin.DomainParticipantFactory, "create_participant_fast", "($self, domain_id)",
     "Live participant with tuned timings (fast discovery)."),
    (kaldrin.DomainParticipant, "topics_len", "($self)", "Topic registry size."),
    (kaldrin.DomainParticipant, "create_publisher", "($self)", ""),
    (kaldrin.DomainParticipant, "create_bytes_topic", "($self, name)",
     "Bytes topic (type name `kaldrin::RawBytes`). For untyped\npayload transfer."),
    (kaldrin.DomainParticipant, "ignore_participant", "($self, handle)",
     "Ignore a remote participant by InstanceHandle (Spec §2.2.2.2.1.14)."),
    (kaldrin.DomainParticipant, "contains_entity", "($self, handle)",
     "`contains_entity(handle)` — Spec §2.2.2.2.1.10."),
    (kaldrin.Publisher, "create_bytes_writer", "($self, topic)", ""),
    (kaldrin.Publisher, "create_bytes_writer_with_qos", "($self, topic, qos)",
     "§6.2 — explicit QoS selection. Spec: DDS 1.4 §2.2.2.4.1.5."),
    (kaldrin.Subscriber, "create_shape_reader_with_qos", "($self, topic, qos)",
     "§6.2 — explicit QoS selection for ShapeType topics."),
    (kaldrin.BytesWriter, "write", "($self, data)", "Writes bytes as a sample. The GIL is released during the send."),
    (kaldrin.BytesWriter, "wait_for_matched_subscription", "($self, min_count, timeout_secs)", ""),
    (kaldrin.BytesWriter, "clear_listener", "($self)", "§6.5 — clear the listener slot (Spec §2.2.2.4.2.x)."),
    (kaldrin.ShapeWriter, "clear_listener", "($self)", ""),
    (kaldrin.ShapeWriter, "unregister_instance", "($self, shape)",
     "Spec §2.2.2.4.2.7 `unregister_instance`. With\nWriterDataLifecycle.autodispose=true (default), implicitly also\n"
     "disposes."),
    (kaldrin.BytesReader, "take", "($self)", "Takes all available samples as `list[bytes]`."),
    (kaldrin.BytesReader, "clear_listener", "($self)", "§6.5 — clear the listener slot."),
    (kaldrin.ShapeReader, "take", "($self)", ""),
    (kaldrin.ShapeReader, "set_listener", "($self, listener, mask)", "§6.5 — attach a listener with all status kinds."),
    (kaldrin.DomainParticipant, "discovered_participants_count", "($self)",
     "Number of remote participants discovered via SPDP."),
    (kaldrin.DomainParticipant, "create_subscriber", "($self)", ""),
    (kaldrin.DomainParticipant, "assert_liveliness", "($self)",
     "Asserts liveliness for all manual_by_participant writers."),
    (kaldrin.DomainParticipant, "ignore_topic", "($self, handle)", "Ignore topic."),
    (kaldrin.DomainParticipant, "ignore_publication", "($self, handle)", "Ignore publication."),
    (kaldrin.DomainParticipant, "ignore_subscription", "($self, handle)", "Ignore subscription."),
    (kaldrin.DomainParticipant, "get_discovered_topics", "($self)",
     "Returns the InstanceHandles of all discovered topics."),
    (kaldrin.DomainParticipant, "get_discovered_participants", "($self)",
     "Returns the InstanceHandles of all discovered participants."),
    (kaldrin.Publisher, "create_shape_writer", "($self, topic)", ""),
    (kaldrin.Publisher, "create_shape_writer_with_qos", "($self, topic, qos)",
     "§6.2 — explicit QoS selection for ShapeType topics."),
    (kaldrin.Subscriber, "create_bytes_reader", "($self, topic)", ""),
    (kaldrin.Subscriber, "create_shape_reader", "($self, topic)", ""),
    (kaldrin.Subscriber, "create_bytes_reader_with_qos", "($self, topic, qos)",
     "§6.2 — explicit QoS selection. Spec: DDS 1.4 §2.2.2.5.1.5."),
    (kaldrin.BytesWriter, "matched_subscription_count", "($self)", ""),
    (kaldrin.BytesWriter, "liveliness_lost_status", "($self)", "`get_liveliness_lost_status` — (count, 0)."),
    (kaldrin.BytesWriter, "offered_deadline_missed_status", "($self)",
     "`get_offered_deadline_missed_status` — (count, 0)."),
    (kaldrin.ShapeWriter, "write", "($self, shape)", ""),
    (kaldrin.ShapeWriter, "register_instance", "($self, shape)",
     "Spec §2.2.2.4.2.5 `register_instance`. Returns an\n"
     "instance handle that can later be used for dispose/unregister."),
    (kaldrin.ShapeWriter, "dispose", "($self, shape)",
     "Spec §2.2.2.4.2.10 `dispose`. Sends a wire-lifecycle\n"
     "marker — readers see the instance as `NotAliveDisposed`."),
    (kaldrin.ShapeWriter, "wait_for_matched_subscription", "($self, min_count, timeout_secs)", ""),
    (kaldrin.ShapeWriter, "set_listener", "($self, listener, mask)",
     "§6.5 — attach a listener with all status kinds."),
    (kaldrin.BytesReader, "wait_for_data", "($self, timeout_secs)", ""),
    (kaldrin.BytesReader, "wait_for_matched_publication", "($self, min_count, timeout_secs)", ""),
    (kaldrin.BytesReader, "matched_publication_count", "($self)", ""),
    (kaldrin.BytesReader, "subscription_matched_status", "($self)",
     "`get_subscription_matched_status` — (current_count, 0, current, 0, last=0)."),
    (kaldrin.BytesReader, "sample_lost_status", "($self)", "`get_sample_lost_status` — (count, 0)."),
    (kaldrin.BytesReader, "requested_deadline_missed_status", "($self)",
     "`get_requested_deadline_missed_status` — (count, 0)."),
    (kaldrin.BytesReader, "set_listener", "($self, listener, mask)",
     "§6.5 — attach a listener with all status kinds."),
    (kaldrin.ShapeReader, "wait_for_data", "($self, timeout_secs)", ""),
    (kaldrin.ShapeReader, "wait_for_matched_publication", "($self, min_count, timeout_secs)", ""),
    (kaldrin.ShapeReader, "clear_listener", "($self)", ""),
    (kaldrin.BytesWriter, "assert_liveliness", "($self)",
     "Asserts this writer's liveliness (manual kinds: a liveliness heartbeat to its readers)."),
    (kaldrin.ShapeWriter, "assert_liveliness", "($self)",
     "Asserts this writer's liveliness (manual kinds: a liveliness heartbeat to its readers)."),
]


@pytest.mark.parametrize("cls, name, signature, body", DOCS, ids=[f"{c.__name__}.{n}" for c, n, _, _ in DOCS])
def test_docstrings_carry_signature_and_body(cls, name, signature, body):
    method = getattr(cls, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == (body or None)


def test_class_docstrings():
    assert kaldrin.DomainParticipantFactory.__doc__ == "Python wrapper around `DomainParticipantFactory`."
    assert kaldrin.DomainParticipantFactory.__text_signature__ is None
    for cls in (kaldrin.DomainParticipant, kaldrin.Publisher, kaldrin.BytesWriter, kaldrin.ShapeReader):
        assert not cls.__doc__


def test_shape_topic_docstring_names_the_type_and_its_use():
    doc = kaldrin.DomainParticipant.create_shape_topic.__doc__
    assert "ShapeType" in doc and "interoperability" in doc


def test_each_class_has_exactly_its_methods():
    def public(cls):
        return {m for m in dir(cls) if not m.startswith("_")}

    assert public(kaldrin.ShapeWriter) == {"write", "register_instance", "dispose", "unregister_instance",
                                          "wait_for_matched_subscription", "set_listener", "clear_listener",
                                          "assert_liveliness"}
    assert public(kaldrin.ShapeReader) == {"take", "wait_for_data", "wait_for_matched_publication", "set_listener",
                                          "clear_listener"}
    assert public(kaldrin.BytesTopic) == public(kaldrin.ShapeTopic) == {"name", "type_name"}


# --- factory and participant ------------------------------------------------------------------


def test_instance_gives_a_new_object_for_the_one_factory():
    a, b = kaldrin.DomainParticipantFactory.instance(), kaldrin.DomainParticipantFactory.instance()
    assert a is not b and type(a) is kaldrin.DomainParticipantFactory
    assert a.create_participant_offline(7).domain_id == 7


@pytest.mark.parametrize("domain_id", [-5, 0, 2**31 - 1, True])
def test_offline_participants_take_any_32_bit_domain(domain_id):
    assert FACTORY.create_participant_offline(domain_id).domain_id == int(domain_id)


@pytest.mark.parametrize("method", ["create_participant_offline", "create_participant", "create_participant_fast"])
@pytest.mark.parametrize("value, exc, text", [
    (2**31, OverflowError, "out of range integral type conversion attempted"),
    (-2**31 - 1, OverflowError, "out of range integral type conversion attempted"),
    ("1", TypeError, None),
    (1.0, TypeError, None),
])
def test_domain_id_is_converted_first(method, value, exc, text):
    with pytest.raises(exc) as e:
        getattr(FACTORY, method)(value)
    assert notes_of(e) == ["while processing 'domain_id'"]
    if text:
        assert str(e.value) == text


def test_offline_participant_discovers_nothing(participant):
    assert participant.discovered_participants_count() == 0
    assert participant.get_discovered_participants() == []
    assert participant.get_discovered_topics() == []
    assert participant.assert_liveliness() is None


def test_topics(participant):
    assert participant.topics_len() == 0
    first = participant.create_bytes_topic("Chat")
    again = participant.create_bytes_topic("Chat")
    shapes = participant.create_shape_topic("Square")
    assert first is not again and again.name == "Chat"
    assert participant.topics_len() == 2
    assert (first.type_name, shapes.type_name) == ("kaldrin::RawBytes", "ShapeType")
    assert shapes.name == "Square"
    for name in (" ", "a/b", "Grüße", "chat"):
        assert participant.create_bytes_topic(name).name == name
    assert participant.topics_len() == 6


@pytest.mark.parametrize("first, second", [("create_bytes_topic", "create_shape_topic"),
                                           ("create_shape_topic", "create_bytes_topic")])
def test_a_name_keeps_its_type(participant, first, second):
    getattr(participant, first)("T")
    with pytest.raises(RuntimeError) as e:
        getattr(participant, second)("T")
    assert str(e.value) == 'InconsistentPolicy { what: "topic name reused with different type" }'
    assert getattr(participant, first)("T").name == "T"


def test_topic_name_errors(participant):
    with pytest.raises(RuntimeError) as e:
        participant.create_bytes_topic("")
    assert str(e.value) == 'BadParameter { what: "topic name" }'
    with pytest.raises(TypeError) as e:
        participant.create_shape_topic(b"Square")
    assert notes_of(e) == ["while processing 'name'"]
    with pytest.raises(UnicodeEncodeError):
        participant.create_bytes_topic("\ud800")


@pytest.mark.parametrize("method", ["create_bytes_topic", "create_shape_topic"])
def test_topic_names_too_long_to_announce_are_refused(participant, method):
    # Discovery carries a name of at most 65527 UTF-8 octets.
    create = getattr(participant, method)
    for name in ("x" * 65528, "é" * 32764):  # 65528 octets each
        with pytest.raises(RuntimeError) as e:
            create(name)
        assert str(e.value) == 'BadParameter { what: "topic name too long" }'
    assert participant.topics_len() == 0
    for name in ("x" * 65527, "a" + "é" * 32763):
        assert create(name).name == name


@pytest.mark.parametrize("method", ["ignore_participant", "ignore_topic", "ignore_publication",
                                    "ignore_subscription", "contains_entity"])
def test_handles_are_unsigned_64_bit(participant, method):
    call = getattr(participant, method)
    assert call(2**64 - 1) in (None, False)
    assert call(handle=0) in (None, False)
    for bad, exc in ((-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("1", TypeError)):
        with pytest.raises(exc) as e:
            call(bad)
        assert notes_of(e) == ["while processing 'handle'"]


def test_contains_entity_for_handles_never_handed_out(participant):
    assert participant.contains_entity(0) is False
    assert participant.contains_entity(2**64 - 1) is False


def test_unknown_keyword_names_the_method(participant, publisher):
    with pytest.raises(TypeError, match=r"DomainParticipant\.create_bytes_topic\(\)"):
        participant.create_bytes_topic(topic="x")
    with pytest.raises(TypeError, match=r"Publisher\.create_bytes_writer\(\)"):
        publisher.create_bytes_writer()


# --- publisher and subscriber -----------------------------------------------------------------

CREATORS = [
    ("create_bytes_writer", "BytesTopic", None, kaldrin.BytesWriter),
    ("create_shape_writer", "ShapeTopic", None, kaldrin.ShapeWriter),
    ("create_bytes_writer_with_qos", "BytesTopic", "DataWriterQos", kaldrin.BytesWriter),
    ("create_shape_writer_with_qos", "ShapeTopic", "DataWriterQos", kaldrin.ShapeWriter),
    ("create_bytes_reader", "BytesTopic", None, kaldrin.BytesReader),
    ("create_shape_reader", "ShapeTopic", None, kaldrin.ShapeReader),
    ("create_bytes_reader_with_qos", "BytesTopic", "DataReaderQos", kaldrin.BytesReader),
    ("create_shape_reader_with_qos", "ShapeTopic", "DataReaderQos", kaldrin.ShapeReader),
]


@pytest.mark.parametrize("method, topic_class, qos_class, result", CREATORS, ids=[c[0] for c in CREATORS])
def test_endpoint_creation_checks_topic_then_qos(participant, method, topic_class, qos_class, result):
    owner = participant.create_publisher() if "writer" in method else participant.create_subscriber()
    create = getattr(owner, method)
    topics = {"BytesTopic": participant.create_bytes_topic("b"), "ShapeTopic": participant.create_shape_topic("s")}
    qoses = {"DataWriterQos": kaldrin.DataWriterQos(), "DataReaderQos": kaldrin.DataReaderQos()}
    right_topic = topics[topic_class]
    wrong_topic = topics["ShapeTopic" if topic_class == "BytesTopic" else "BytesTopic"]
    extra = [qoses[qos_class]] if qos_class else []

    assert type(create(right_topic, *extra)) is result
    with pytest.raises(TypeError) as e:
        create(wrong_topic, *extra)
    assert str(e.value) == f"'{type(wrong_topic).__name__}' object is not an instance of '{topic_class}'"
    assert notes_of(e) == ["while processing 'topic'"]
    with pytest.raises(TypeError) as e:
        create(None, *extra)
    assert str(e.value) == f"'None' is not an instance of '{topic_class}'"
    if qos_class:
        wrong_qos = qoses["DataReaderQos" if qos_class == "DataWriterQos" else "DataWriterQos"]
        with pytest.raises(TypeError) as e:
            create(right_topic, wrong_qos)
        assert str(e.value) == f"'{type(wrong_qos).__name__}' object is not an instance of '{qos_class}'"
        assert notes_of(e) == ["while processing 'qos'"]
        with pytest.raises(TypeError) as e:
            create(wrong_topic, wrong_qos)
        assert notes_of(e) == ["while processing 'topic'"], "the topic is converted first"


def test_a_writer_keeps_the_qos_of_its_creation(publisher, bytes_topic):
    qos = kaldrin.DataWriterQos()
    qos.set_reliability("BestEffort", 0)
    qos.set_resource_limits(2, 10, 100)
    kept = publisher.create_bytes_writer_with_qos(bytes_topic, qos)
    qos.set_resource_limits(5, 10, 100)  # after the creation: the writer keeps 2
    changed = publisher.create_bytes_writer_with_qos(bytes_topic, qos)

    def accepted(writer):
        n = 0
        while True:
            try:
                writer.write(b"x")
            except RuntimeError:
                return n
            n += 1

    assert accepted(kept) == 2
    assert accepted(changed) == 5


# --- writers ----------------------------------------------------------------------------------


def test_bytes_writer_write(publisher, bytes_topic):
    writer = publisher.create_bytes_writer(bytes_topic)

    class Payload(bytes):
        pass

    assert writer.write(b"") is None
    assert writer.write(data=Payload(b"sub")) is None
    for bad in (bytearray(b"x"), memoryview(b"x"), "x", None, [1]):
        with pytest.raises(TypeError) as e:
            writer.write(bad)
        assert notes_of(e) == ["while processing 'data'"]


def test_a_full_offline_queue(publisher, bytes_topic):
    at_once = bounded_writer(publisher, bytes_topic, reliability="BestEffort", blocking=1.0, max_samples=1)
    at_once.write(b"1")
    with pytest.raises(RuntimeError) as e:
        at_once.write(b"2")
    assert str(e.value) == 'OutOfResources { what: "datawriter queue full (best-effort or no max_blocking_time)" }'

    blocking = bounded_writer(publisher, bytes_topic, reliability="Reliable", blocking=0.2, max_samples=1)
    blocking.write(b"1")
    t0 = time.monotonic()
    with pytest.raises(TimeoutError) as e:
        blocking.write(b"2")
    assert str(e.value) == "dds timeout" and not isinstance(e.value, RuntimeError)
    assert 0.15 <= time.monotonic() - t0 < 2


def test_default_writer_queue_holds_1000(publisher, bytes_topic):
    writer = publisher.create_bytes_writer(bytes_topic)
    for _ in range(1000):
        writer.write(b"x")
    t0 = time.monotonic()
    with pytest.raises(TimeoutError):
        writer.write(b"x")
    assert time.monotonic() - t0 >= 0.09, "the default max blocking time is 100 ms"


def longest_pause_during(call):
    """Runs `call` while another Python thread spins; returns the longest
    time that thread could not run. A call that keeps the interpreter lock
    stalls it for the whole call (counting its steps would not show that: it
    catches up in the moment the call returns)."""
    state = {"run": True, "last": time.monotonic(), "pause": 0.0}

    def spin():
        while True:
            now = time.monotonic()
            state["pause"] = max(state["pause"], now - state["last"])
            state["last"] = now
            if not state["run"]:
                return

    thread = threading.Thread(target=spin)
    thread.start()
    time.sleep(0.05)
    state["pause"] = 0.0
    try:
        call()
    finally:
        state["run"] = False
        thread.join()
    return state["pause"]


def test_a_blocked_write_lets_other_threads_run(publisher, bytes_topic):
    writer = bounded_writer(publisher, bytes_topic, reliability="Reliable", blocking=0.5, max_samples=1)
    writer.write(b"1")

    def blocked():
        with pytest.raises(TimeoutError):
            writer.write(b"2")

    assert longest_pause_during(blocked) < 0.2, "the other thread ran during the 0.5 s wait"


@pytest.mark.parametrize("endpoint", ["bytes_writer", "shape_writer", "bytes_reader", "shape_reader"])
def test_waits_for_matches_let_other_threads_run(participant, endpoint):
    kind, side = endpoint.split("_")
    topic = participant.create_bytes_topic("b") if kind == "bytes" else participant.create_shape_topic("s")
    owner = participant.create_publisher() if side == "writer" else participant.create_subscriber()
    ep = getattr(owner, f"create_{endpoint}")(topic)
    wait = ep.wait_for_matched_subscription if side == "writer" else ep.wait_for_matched_publication

    def blocked():
        with pytest.raises(TimeoutError):
            wait(1, 0.5)  # an offline endpoint never matches

    assert longest_pause_during(blocked) < 0.2, "the other thread ran during the 0.5 s wait"


def test_a_shape_stays_borrowed_while_its_write_blocks(publisher, shape_topic):
    qos = kaldrin.DataWriterQos()
    qos.set_reliability("Reliable", 0.5)
    qos.set_resource_limits(1, 10, 100)
    writer = publisher.create_shape_writer_with_qos(shape_topic, qos)
    shape = kaldrin.Shape("RED", 1, 2)
    writer.write(shape)
    errors = []

    def setter():
        time.sleep(0.1)
        try:
            shape.x = 5
        except RuntimeError as e:
            errors.append(str(e))

    thread = threading.Thread(target=setter)
    thread.start()
    with pytest.raises(TimeoutError):
        writer.write(shape)
    thread.join()
    assert errors == ["Already borrowed"]
    shape.x = 5  # free again once the write returned
    assert shape.x == 5


def test_shape_writer_refuses_other_objects(publisher, shape_topic, bytes_topic):
    writer = publisher.create_shape_writer(shape_topic)
    for method in ("write", "register_instance", "dispose", "unregister_instance"):
        for bad in ("RED", publisher.create_bytes_writer(bytes_topic), None):
            with pytest.raises(TypeError) as e:
                getattr(writer, method)(bad)
            assert notes_of(e) == ["while processing 'shape'"]


def test_instances_by_colour(publisher, shape_topic):
    writer = publisher.create_shape_writer(shape_topic)
    red = writer.register_instance(kaldrin.Shape("RED", 1, 2))
    assert writer.register_instance(kaldrin.Shape("RED", 7, 8, 9)) == red, "only the colour counts"
    blue = writer.register_instance(shape=kaldrin.Shape("BLUE", 1, 2))
    assert red != blue and red >= 1 and blue >= 1

    for method in ("dispose", "unregister_instance"):
        with pytest.raises(RuntimeError) as e:
            getattr(writer, method)(kaldrin.Shape("GREEN", 0, 0))
        assert str(e.value) == 'BadParameter { what: "instance not registered" }'
    writer.register_instance(kaldrin.Shape("GREEN", 0, 0))
    assert writer.dispose(kaldrin.Shape("GREEN", 5, 5)) is None
    assert writer.unregister_instance(kaldrin.Shape("GREEN", 5, 5)) is None
    assert writer.dispose(kaldrin.Shape("GREEN", 5, 5)) is None, "an instance stays known to its writer"


def test_offline_writer_statuses(publisher, bytes_topic, shape_topic):
    writer = publisher.create_bytes_writer(bytes_topic)
    assert writer.matched_subscription_count() == 0
    assert writer.publication_matched_status() == (0, 0, 0, 0, 0)
    assert writer.liveliness_lost_status() == (0, 0)
    assert writer.offered_deadline_missed_status() == (0, 0)
    for w in (writer, publisher.create_shape_writer(shape_topic)):
        assert w.assert_liveliness() is None  # an offline writer has no readers to tell
        with pytest.raises(TypeError):
            w.assert_liveliness(1)
        assert w.wait_for_matched_subscription(0, 0) is None
        t0 = time.monotonic()
        with pytest.raises(TimeoutError):
            w.wait_for_matched_subscription(min_count=1, timeout_secs=0.1)
        assert 0.09 <= time.monotonic() - t0 < 1


WAIT_ERRORS = [
    (-1, ValueError, "cannot convert float seconds to Duration: value is negative", None),
    (math.nan, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN", None),
    (math.inf, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN", None),
    (-math.inf, ValueError, "cannot convert float seconds to Duration: value is negative", None),
    (2.0**64, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN", None),
    ("2", TypeError, None, "timeout_secs"),
]


@pytest.mark.parametrize("timeout, exc, text, note", WAIT_ERRORS)
def test_wait_timeouts_are_checked_before_waiting(participant, bytes_topic, shape_topic, timeout, exc, text, note):
    pub, sub = participant.create_publisher(), participant.create_subscriber()
    calls = []
    rl = kaldrin.DataReaderListener()
    rl.on_subscription_matched(lambda *a: calls.append(a))
    rl.on_data_available(lambda *a: calls.append(a))
    reader = sub.create_bytes_reader(bytes_topic)
    reader.set_listener(rl, 0xFFFFFFFF)
    waits = [
        lambda: pub.create_bytes_writer(bytes_topic).wait_for_matched_subscription(0, timeout),
        lambda: pub.create_shape_writer(shape_topic).wait_for_matched_subscription(0, timeout),
        lambda: reader.wait_for_data(timeout),
        lambda: reader.wait_for_matched_publication(0, timeout),
        lambda: sub.create_shape_reader(shape_topic).wait_for_data(timeout),
        lambda: sub.create_shape_reader(shape_topic).wait_for_matched_publication(0, timeout),
    ]
    for wait in waits:
        with pytest.raises(exc) as e:
            wait()
        if text:
            assert str(e.value) == text
        assert notes_of(e) == ([f"while processing '{note}'"] if note else [])
    assert calls == []


@pytest.mark.parametrize("bad, exc", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)])
def test_min_count_is_unsigned_64_bit(publisher, subscriber, bytes_topic, bad, exc):
    for wait in (publisher.create_bytes_writer(bytes_topic).wait_for_matched_subscription,
                 subscriber.create_bytes_reader(bytes_topic).wait_for_matched_publication):
        with pytest.raises(exc) as e:
            wait(bad, 1)
        assert notes_of(e) == ["while processing 'min_count'"]


@pytest.mark.parametrize("endpoint", ["bytes_writer", "shape_writer", "bytes_reader", "shape_reader"])
def test_set_and_clear_listener(participant, endpoint):
    kind, side = endpoint.split("_")
    topic = participant.create_bytes_topic("b") if kind == "bytes" else participant.create_shape_topic("s")
    owner = participant.create_publisher() if side == "writer" else participant.create_subscriber()
    ep = getattr(owner, f"create_{endpoint}")(topic)
    right = kaldrin.DataWriterListener() if side == "writer" else kaldrin.DataReaderListener()
    wrong = kaldrin.DataReaderListener() if side == "writer" else kaldrin.DataWriterListener()
    assert ep.clear_listener() is None, "clearing an empty slot"
    assert ep.set_listener(right, 0) is None
    assert ep.set_listener(listener=right, mask=2**32 - 1) is None
    for bad_listener in (wrong, "listener", None):
        with pytest.raises(TypeError) as e:
            ep.set_listener(bad_listener, 0)
        assert notes_of(e) == ["while processing 'listener'"]
    for bad_mask, exc in ((2**32, OverflowError), (-1, OverflowError), ("1", TypeError)):
        with pytest.raises(exc) as e:
            ep.set_listener(right, bad_mask)
        assert notes_of(e) == ["while processing 'mask'"]
    assert ep.clear_listener() is None


# --- readers ----------------------------------------------------------------------------------


def test_offline_readers(subscriber, bytes_topic, shape_topic):
    reader = subscriber.create_bytes_reader(bytes_topic)
    shapes = subscriber.create_shape_reader(shape_topic)
    assert reader.take() == [] and shapes.take() == []
    assert reader.matched_publication_count() == 0
    assert reader.subscription_matched_status() == (0, 0, 0, 0, 0)
    assert reader.sample_lost_status() == (0, 0)
    assert reader.requested_deadline_missed_status() == (0, 0)
    for r in (reader, shapes):
        t0 = time.monotonic()
        with pytest.raises(TimeoutError) as e:
            r.wait_for_data(timeout_secs=5)
        assert str(e.value) == "dds timeout"
        assert time.monotonic() - t0 < 1, "an offline reader has nothing to wait for"
        assert r.wait_for_matched_publication(0, 0) is None
        with pytest.raises(TimeoutError):
            r.wait_for_matched_publication(1, 0.05)


def test_offline_listeners_are_never_called(publisher, subscriber, bytes_topic):
    calls = []
    wl = kaldrin.DataWriterListener()
    rl = kaldrin.DataReaderListener()
    for name in ("on_offered_deadline_missed", "on_liveliness_lost", "on_publication_matched"):
        getattr(wl, name)(lambda *a: calls.append(a))
    for name in ("on_data_available", "on_sample_lost", "on_requested_deadline_missed", "on_subscription_matched"):
        getattr(rl, name)(lambda *a: calls.append(a))
    writer = publisher.create_bytes_writer(bytes_topic)
    reader = subscriber.create_bytes_reader(bytes_topic)
    writer.set_listener(wl, 0xFFFFFFFF)
    reader.set_listener(rl, 0xFFFFFFFF)
    writer.publication_matched_status()
    writer.liveliness_lost_status()
    writer.offered_deadline_missed_status()
    reader.subscription_matched_status()
    reader.sample_lost_status()
    reader.requested_deadline_missed_status()
    assert calls == [], "without a runtime nothing is polled from it"


def test_signatures_are_inspectable():
    assert list(inspect.signature(kaldrin.BytesReader.wait_for_matched_publication).parameters) == [
        "self", "min_count", "timeout_secs"]
    assert list(inspect.signature(kaldrin.DomainParticipantFactory.instance).parameters) == []


def test_a_persistent_writer_needs_its_directory(publisher, bytes_topic, tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    qos = kaldrin.DataWriterQos()
    qos.set_durability("Persistent")
    monkeypatch.setenv("KALDRIN_DURABILITY_DIR", str(blocker / "below"))
    with pytest.raises(RuntimeError) as e:
        publisher.create_bytes_writer_with_qos(bytes_topic, qos)
    assert str(e.value) == 'PreconditionNotMet { reason: "durability backend: cannot create root" }'
    monkeypatch.setenv("KALDRIN_DURABILITY_DIR", str(tmp_path / "durable"))
    publisher.create_bytes_writer_with_qos(bytes_topic, qos).write(b"kept")
    assert [p.name for p in (tmp_path / "durable" / "bytes").rglob("*.bin")] == ["1.bin"]


@pytest.mark.parametrize("mode, link", [(0o777, False), (0o770, False), (0o777, True)],
                         ids=["0777", "0770", "link-to-0777"])
def test_a_persistent_writer_refuses_a_directory_others_can_write(publisher, bytes_topic, tmp_path, monkeypatch,
                                                                   mode, link):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(mode)
    root = shared
    if link:
        root = tmp_path / "link"
        root.symlink_to(shared, target_is_directory=True)
    qos = kaldrin.DataWriterQos()
    qos.set_durability("Persistent")
    monkeypatch.setenv("KALDRIN_DURABILITY_DIR", str(root))
    with pytest.raises(RuntimeError) as e:
        publisher.create_bytes_writer_with_qos(bytes_topic, qos)
    assert str(e.value) == 'PreconditionNotMet { reason: "durability backend: root writable by other users refused" }'
    assert list(shared.iterdir()) == []
    shared.chmod(0o1777)  # sticky: others cannot remove or replace what is ours
    publisher.create_bytes_writer_with_qos(bytes_topic, qos).write(b"kept")
    assert [p.name for p in (shared / "bytes").rglob("*.bin")] == ["1.bin"]


@pytest.mark.skipif(os.geteuid() != 0, reason="changing a directory's owner needs root")
def test_a_persistent_writer_refuses_a_default_directory_of_another_user(publisher, bytes_topic, tmp_path,
                                                                         monkeypatch):
    planted = tmp_path / "kaldrin-durability"
    planted.mkdir(mode=0o700)
    os.chown(planted, 54321, 54321)
    qos = kaldrin.DataWriterQos()
    qos.set_durability("Persistent")
    monkeypatch.delenv("KALDRIN_DURABILITY_DIR", raising=False)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        publisher.create_bytes_writer_with_qos(bytes_topic, qos)
    assert str(e.value) == 'PreconditionNotMet { reason: "durability backend: root owned by another user refused" }'
    assert list(planted.iterdir()) == []
