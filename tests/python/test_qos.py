import pytest

from kaldrin import DataReaderQos, DataWriterQos
from conftest import notes_of

BOTH = [DataWriterQos, DataReaderQos]


def state(q):
    return (q.reliability_kind(), q.durability_kind(), q.history_kind(), q.history_depth())


def test_defaults():
    assert state(DataWriterQos()) == ("Reliable", "Volatile", "KeepLast", 1)
    assert state(DataReaderQos()) == ("BestEffort", "Volatile", "KeepLast", 1)


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("text,shown", [
    ("Reliable", "Reliable"), ("RELIABLE", "Reliable"), ("reliable", "Reliable"),
    ("BestEffort", "BestEffort"), ("besteffort", "BestEffort"), ("BEST_EFFORT", "BestEffort"),
    ("best_effort", "BestEffort"),
])
def test_reliability_forms(cls, text, shown):
    q = cls()
    q.set_reliability("BestEffort" if shown == "Reliable" else "Reliable", 0.1)
    q.set_reliability(text, 0.1)
    assert q.reliability_kind() == shown


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("text,shown", [
    ("Volatile", "Volatile"), ("volatile", "Volatile"), ("TransientLocal", "TransientLocal"),
    ("transient_local", "TransientLocal"), ("Transient", "Transient"), ("transient", "Transient"),
    ("Persistent", "Persistent"), ("persistent", "Persistent"),
])
def test_durability_forms(cls, text, shown):
    q = cls()
    q.set_durability(text)
    assert q.durability_kind() == shown


PREFIX_TAIL = {
    "reliability": ("unknown ReliabilityKind ", "; expected 'Reliable' | 'BestEffort'"),
    "durability": ("unknown DurabilityKind ", "; expected 'Volatile'|'TransientLocal'|'Transient'|'Persistent'"),
    "history": ("unknown HistoryKind ", "; expected 'KeepLast' | 'KeepAll'"),
    "liveliness": ("unknown LivelinessKind ", "; expected 'Automatic'|'ManualByParticipant'|'ManualByTopic'"),
    "ownership": ("unknown OwnershipKind ", "; expected 'Shared' | 'Exclusive'"),
    "destination": ("unknown DestinationOrderKind ", "; expected 'ByReceptionTimestamp'|'BySourceTimestamp'"),
    "presentation": ("unknown PresentationAccessScope ", "; expected 'Instance'|'Topic'|'Group'"),
}

CALLS = {
    "reliability": lambda q, t: q.set_reliability(t, 1.0),
    "durability": lambda q, t: q.set_durability(t),
    "history": lambda q, t: q.set_history(t, 1),
    "liveliness": lambda q, t: q.set_liveliness(t, 1.0),
    "ownership": lambda q, t: q.set_ownership(t),
    "destination": lambda q, t: q.set_destination_order(t),
    "presentation": lambda q, t: q.set_presentation(t, True, False),
}


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("policy,text,quoted", [
    ("reliability", "Best_Effort", '"Best_Effort"'),
    ("reliability", "BESTEFFORT", '"BESTEFFORT"'),
    ("reliability", " Reliable", '" Reliable"'),
    ("reliability", "", '""'),
    ("durability", "VOLATILE", '"VOLATILE"'),
    ("durability", "TRANSIENT_LOCAL", '"TRANSIENT_LOCAL"'),
    ("durability", "transientlocal", '"transientlocal"'),
    ("durability", 'a"b\nc', r'"a\"b\nc"'),
    ("history", "keepLast", '"keepLast"'),
    ("history", "KeepLast ", '"KeepLast "'),
    ("liveliness", "AUTOMATIC", '"AUTOMATIC"'),
    ("ownership", "it's", '"it\'s"'),
    ("destination", "by_reception_timestamp", '"by_reception_timestamp"'),
    ("presentation", "GROUP", '"GROUP"'),
])
def test_kind_texts_outside_the_lists(cls, policy, text, quoted):
    q = cls()
    before = state(q)
    with pytest.raises(ValueError) as e:
        CALLS[policy](q, text)
    prefix, tail = PREFIX_TAIL[policy]
    assert str(e.value) == prefix + quoted + tail
    assert notes_of(e) == []
    assert state(q) == before


@pytest.mark.parametrize("cls", BOTH)
def test_every_accepted_form_of_the_other_kinds(cls):
    q = cls()
    for t in ["Automatic", "automatic", "ManualByParticipant", "manual_by_participant", "ManualByTopic",
              "manual_by_topic"]:
        q.set_liveliness(t, 0.5)
    for t in ["Shared", "shared", "Exclusive", "exclusive"]:
        q.set_ownership(t)
    for t in ["ByReceptionTimestamp", "by_reception", "BySourceTimestamp", "by_source"]:
        q.set_destination_order(t)
    for t in ["Instance", "instance", "Topic", "topic", "Group", "group"]:
        q.set_presentation(t, False, True)
    q.set_history("keep_all", 3)
    assert (q.history_kind(), q.history_depth()) == ("KeepAll", 3)
    q.set_history("keep_last", 4)
    assert (q.history_kind(), q.history_depth()) == ("KeepLast", 4)


def test_history_depth_and_limits_are_stored_unchanged():
    q = DataWriterQos()
    q.set_history("KeepAll", 0)
    assert (q.history_kind(), q.history_depth()) == ("KeepAll", 0)
    q.set_history("KeepLast", -7)
    assert q.history_depth() == -7
    q.set_resource_limits(-1, 0, -5)
    q.set_durability_service(0.5, "keep_all", 5, -1, -1, -1)
    assert (q.history_kind(), q.history_depth()) == ("KeepLast", -7)  # the durability service is separate


def test_writer_and_reader_only_setters():
    w, r = DataWriterQos(), DataReaderQos()
    w.set_lifespan(1.5)
    w.set_ownership_strength(-5)
    w.set_transport_priority(3)
    w.set_writer_data_lifecycle(False)
    r.set_time_based_filter(0.25)
    r.set_reader_data_lifecycle(1.0, 2.0)
    r.set_reader_data_lifecycle(autopurge_disposed_samples_delay_secs=1, autopurge_nowriter_samples_delay_secs=2)
    for name in ["set_lifespan", "set_ownership_strength", "set_transport_priority", "set_writer_data_lifecycle",
                 "set_durability_service"]:
        assert not hasattr(r, name)
    for name in ["set_time_based_filter", "set_reader_data_lifecycle"]:
        assert not hasattr(w, name)


@pytest.mark.parametrize("cls", BOTH)
def test_seconds_accept_numbers_only(cls):
    q = cls()
    for v in [0, 1, 0.1, -1, float("nan"), float("inf"), 1e300, -0.0, True]:
        q.set_deadline(v)
        q.set_latency_budget(duration_secs=v)
        q.set_liveliness("Automatic", v)
    with pytest.raises(TypeError) as e:
        q.set_deadline("1")
    assert notes_of(e) == ["while processing 'period_secs'"]


# (call, exception, parameter)
REFUSED = [
    (lambda q: q.set_ownership_strength(2**31), OverflowError, "value"),
    (lambda q: q.set_ownership_strength(1.0), TypeError, "value"),
    (lambda q: q.set_transport_priority("1"), TypeError, "value"),
    (lambda q: q.set_history("KeepLast", 2**31), OverflowError, "depth"),
    (lambda q: q.set_resource_limits(1, 2, -2**31 - 1), OverflowError, "max_samples_per_instance"),
    (lambda q: q.set_writer_data_lifecycle(1), TypeError, "autodispose_unregistered_instances"),
    (lambda q: q.set_presentation("Topic", True, None), TypeError, "ordered_access"),
    (lambda q: q.set_partition("abc"), TypeError, "names"),
    (lambda q: q.set_partition(5), TypeError, "names"),
    (lambda q: q.set_partition(["a", b"b"]), TypeError, "names"),
    (lambda q: q.set_user_data("abc"), TypeError, "data"),
    (lambda q: q.set_user_data([1, 2, 256]), OverflowError, "data"),
    (lambda q: q.set_topic_data([-1]), OverflowError, "data"),
    (lambda q: q.set_group_data([1.0]), TypeError, "data"),
    (lambda q: q.set_group_data(3), TypeError, "data"),
    (lambda q: q.set_durability_service(0.0, "KeepLast", 1, 1, 1, 2**40), OverflowError,
     "max_samples_per_instance"),
    (lambda q: q.set_durability_service("0", "Nope", 1, 1, 1, 1), TypeError, "cleanup_delay_secs"),
]


@pytest.mark.parametrize("call,exc,param", REFUSED)
def test_refused_values_name_the_parameter_and_change_nothing(call, exc, param):
    q = DataWriterQos()
    before = state(q)
    with pytest.raises(exc) as e:
        call(q)
    assert notes_of(e) == [f"while processing '{param}'"]
    assert state(q) == before


def test_conversion_comes_before_the_kind_check():
    q = DataWriterQos()
    with pytest.raises(TypeError) as e:
        q.set_reliability("Nope", "1.0")
    assert notes_of(e) == ["while processing 'max_blocking_time_secs'"]
    with pytest.raises(ValueError):
        q.set_reliability("Nope", 1.0)
    assert q.reliability_kind() == "Reliable"


def test_accepted_lists_and_bytes():
    q = DataReaderQos()
    q.set_partition([])
    q.set_partition(("a", "a", ""))
    q.set_partition(names=["x"])
    q.set_user_data(b"")
    q.set_user_data(bytearray(b"\x01"))
    q.set_topic_data([0, 255])
    q.set_group_data(b"abc")
