/*
 * Gives Python the two QoS builder classes, DataWriterQos and DataReaderQos, each owning one
 * lock-guarded record that starts at the record type's defaults and is changed one policy per
 * setter call. A setter matches its arguments and takes a SharedBorrow on self. It then converts
 * the arguments into plain C++ values and matches any kind text against a fixed table. Only after
 * all of that does it write the policy's fields in one step under the record's lock through
 * with_record, so a failed conversion or match stores nothing. Getters read one field under the
 * same lock and return it as a Python string or int, and cloned_inner copies the whole record out
 * under the lock. Seconds arguments become QosDuration values through seconds_to_duration.
 */
#include "py/qos.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fatal.hpp"

namespace kaldrin::py {

namespace {

// ---------------------------------------------------------------------------
// The two classes differ only in their record; everything shared is written
// once over these traits.

template <class Record>
struct QosTraits;

// Writer side of the traits: Object is the Python instance type holding the record, CLASS is the
// class name given to every Params of this record, and POISONED is the message with_record hands
// to fatal.
template <>
struct QosTraits<qos::DataWriterQos> {
    using Object = PyDataWriterQos;
    static constexpr const char* CLASS = "DataWriterQos";
    static constexpr const char* POISONED = "DataWriterQos lock poisoned";
};

// Reader counterpart with the same three members, so every template below works unchanged for
// DataReaderQos.
template <>
struct QosTraits<qos::DataReaderQos> {
    using Object = PyDataReaderQos;
    static constexpr const char* CLASS = "DataReaderQos";
    static constexpr const char* POISONED = "DataReaderQos lock poisoned";
};

// Runs `fn` on the record under the object's lock. Only plain values are
// copied or stored under it: no Python code runs there.
template <class Record, class Fn>
decltype(auto) with_record(PyObject* self, Fn&& fn) {
    // native<> reaches the instance's C++ object, whose record is a foundation::Guarded; its
    // lock() yields a guard that tests false when the lock is poisoned, and that case ends the
    // process through fatal instead of raising a Python error.
    auto& object = native<typename QosTraits<Record>::Object>(self);
    auto guard = object.record->lock();
    if (!guard) fatal(QosTraits<Record>::POISONED);
    // `**guard` is the record itself; decltype(auto) passes fn's result straight out, which is how
    // the getters read a single field, and the lock is held until with_record returns.
    return fn(**guard);
}

// ---------------------------------------------------------------------------
// Kind texts: exact, byte for byte.

template <class Kind>
struct KindForm {
    // Compared with std::string ==, so a match is exact and case-sensitive: "reliable" and
    // "RELIABLE" are accepted because both are listed, while "Reliable " with a trailing space is
    // not.
    const char* text;
    Kind kind;
};

// Scans the forms in table order and stores the first match. With no match it raises ValueError
// built from prefix, the quoted text and tail; for example "fast" given as a reliability kind
// gives "unknown ReliabilityKind " then quoted "fast" then "; expected 'Reliable' | 'BestEffort'",
// returning false with out untouched.
template <class Kind, std::size_t N>
bool parse_kind(const std::string& text, const KindForm<Kind> (&forms)[N], const char* prefix, const char* tail,
                Kind& out) {
    for (const auto& form : forms) {
        if (text == form.text) {
            out = form.kind;
            return true;
        }
    }
    std::string message = prefix;
    append_debug_quoted(message, text);
    message += tail;
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
}

// Only this table accepts upper-case spellings; both "besteffort" and "best_effort" map to
// BestEffort, next to the CamelCase name every table accepts.
bool parse_reliability_kind(const std::string& text, qos::ReliabilityKind& out) {
    static constexpr KindForm<qos::ReliabilityKind> FORMS[] = {
        {"Reliable", qos::ReliabilityKind::Reliable},      {"RELIABLE", qos::ReliabilityKind::Reliable},
        {"reliable", qos::ReliabilityKind::Reliable},      {"BestEffort", qos::ReliabilityKind::BestEffort},
        {"besteffort", qos::ReliabilityKind::BestEffort},  {"BEST_EFFORT", qos::ReliabilityKind::BestEffort},
        {"best_effort", qos::ReliabilityKind::BestEffort},
    };
    return parse_kind(text, FORMS, "unknown ReliabilityKind ", "; expected 'Reliable' | 'BestEffort'", out);
}

// The snake-case forms are the CamelCase names split at capitals, so "transient_local" is accepted
// and "transientlocal" is not.
bool parse_durability_kind(const std::string& text, qos::DurabilityKind& out) {
    static constexpr KindForm<qos::DurabilityKind> FORMS[] = {
        {"Volatile", qos::DurabilityKind::Volatile},
        {"volatile", qos::DurabilityKind::Volatile},
        {"TransientLocal", qos::DurabilityKind::TransientLocal},
        {"transient_local", qos::DurabilityKind::TransientLocal},
        {"Transient", qos::DurabilityKind::Transient},
        {"transient", qos::DurabilityKind::Transient},
        {"Persistent", qos::DurabilityKind::Persistent},
        {"persistent", qos::DurabilityKind::Persistent},
    };
    return parse_kind(text, FORMS, "unknown DurabilityKind ",
                      "; expected 'Volatile'|'TransientLocal'|'Transient'|'Persistent'", out);
}

// Shared by set_history and by the history_kind parameter of set_durability_service, so both
// accept the same spellings.
bool parse_history_kind(const std::string& text, qos::HistoryKind& out) {
    static constexpr KindForm<qos::HistoryKind> FORMS[] = {
        {"KeepLast", qos::HistoryKind::KeepLast},
        {"keep_last", qos::HistoryKind::KeepLast},
        {"KeepAll", qos::HistoryKind::KeepAll},
        {"keep_all", qos::HistoryKind::KeepAll},
    };
    return parse_kind(text, FORMS, "unknown HistoryKind ", "; expected 'KeepLast' | 'KeepAll'", out);
}

// Each of the three kinds is accepted in CamelCase and snake_case, such as "ManualByTopic" and
// "manual_by_topic".
bool parse_liveliness_kind(const std::string& text, qos::LivelinessKind& out) {
    static constexpr KindForm<qos::LivelinessKind> FORMS[] = {
        {"Automatic", qos::LivelinessKind::Automatic},
        {"automatic", qos::LivelinessKind::Automatic},
        {"ManualByParticipant", qos::LivelinessKind::ManualByParticipant},
        {"manual_by_participant", qos::LivelinessKind::ManualByParticipant},
        {"ManualByTopic", qos::LivelinessKind::ManualByTopic},
        {"manual_by_topic", qos::LivelinessKind::ManualByTopic},
    };
    return parse_kind(text, FORMS, "unknown LivelinessKind ",
                      "; expected 'Automatic'|'ManualByParticipant'|'ManualByTopic'", out);
}

bool parse_ownership_kind(const std::string& text, qos::OwnershipKind& out) {
    static constexpr KindForm<qos::OwnershipKind> FORMS[] = {
        {"Shared", qos::OwnershipKind::Shared},
        {"shared", qos::OwnershipKind::Shared},
        {"Exclusive", qos::OwnershipKind::Exclusive},
        {"exclusive", qos::OwnershipKind::Exclusive},
    };
    return parse_kind(text, FORMS, "unknown OwnershipKind ", "; expected 'Shared' | 'Exclusive'", out);
}

// The snake-case forms here are shortened to "by_reception" and "by_source" rather than the full
// names in snake case.
bool parse_destination_order_kind(const std::string& text, qos::DestinationOrderKind& out) {
    static constexpr KindForm<qos::DestinationOrderKind> FORMS[] = {
        {"ByReceptionTimestamp", qos::DestinationOrderKind::ByReceptionTimestamp},
        {"by_reception", qos::DestinationOrderKind::ByReceptionTimestamp},
        {"BySourceTimestamp", qos::DestinationOrderKind::BySourceTimestamp},
        {"by_source", qos::DestinationOrderKind::BySourceTimestamp},
    };
    return parse_kind(text, FORMS, "unknown DestinationOrderKind ",
                      "; expected 'ByReceptionTimestamp'|'BySourceTimestamp'", out);
}

// Each scope is accepted only in its capitalised and its lower-case form.
bool parse_presentation_scope(const std::string& text, qos::PresentationAccessScope& out) {
    static constexpr KindForm<qos::PresentationAccessScope> FORMS[] = {
        {"Instance", qos::PresentationAccessScope::Instance}, {"instance", qos::PresentationAccessScope::Instance},
        {"Topic", qos::PresentationAccessScope::Topic},       {"topic", qos::PresentationAccessScope::Topic},
        {"Group", qos::PresentationAccessScope::Group},       {"group", qos::PresentationAccessScope::Group},
    };
    return parse_kind(text, FORMS, "unknown PresentationAccessScope ", "; expected 'Instance'|'Topic'|'Group'", out);
}

// ---------------------------------------------------------------------------
// Setters. Each converts its arguments in parameter order (Python code of
// the argument objects runs here, without the record's lock), then matches
// kind texts, then stores every field of its policy under the lock.

template <class Record>
PyObject* set_reliability(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Params carries the class name, method name, parameter names and count; match fills `a` with
    // one object per parameter in the declared order, or fails with an exception set.
    static constexpr Params PARAMS{
        QosTraits<Record>::CLASS, "set_reliability", {"kind", "max_blocking_time_secs"}, 2};
    PyObject* a[2];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    // The borrow is kept in `access` for the whole call; if it cannot be taken the method returns
    // null before any argument is converted.
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::string kind_text;
    double secs;
    // Conversions run in parameter order and all precede the kind match, so
    // set_reliability("fast", "x") reports max_blocking_time_secs rather than the unknown kind;
    // noted receives the name of the parameter whose conversion failed.
    if (!to_text(a[0], kind_text)) return noted("kind");
    if (!to_seconds(a[1], secs)) return noted("max_blocking_time_secs");
    qos::ReliabilityKind kind;
    if (!parse_reliability_kind(kind_text, kind)) return nullptr;
    // Both values to store are ready here, so from this point nothing can fail before the two
    // fields are written together.
    const qos::QosDuration blocking = seconds_to_duration(secs);
    with_record<Record>(self, [&](Record& r) {
        r.reliability.kind = kind;
        r.reliability.max_blocking_time = blocking;
    });
    return none();
}

template <class Record>
PyObject* set_durability(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Only the kind is stored; the durability service settings have their own writer-only setter.
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, "set_durability", {"kind"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::string kind_text;
    if (!to_text(a[0], kind_text)) return noted("kind");
    qos::DurabilityKind kind;
    if (!parse_durability_kind(kind_text, kind)) return nullptr;
    with_record<Record>(self, [&](Record& r) { r.durability.kind = kind; });
    return none();
}

// Writer-only, so it is not a template: six arguments are converted, the four counts are stored as
// to_i32 returns them, and all six fields of the durability service policy are written in one
// locked step.
PyObject* set_durability_service(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{"DataWriterQos",
                                    "set_durability_service",
                                    {"cleanup_delay_secs", "history_kind", "history_depth", "max_samples",
                                     "max_instances", "max_samples_per_instance"},
                                    6};
    PyObject* a[6];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    double cleanup;
    std::string kind_text;
    std::int32_t depth, max_samples, max_instances, max_per_instance;
    if (!to_seconds(a[0], cleanup)) return noted("cleanup_delay_secs");
    if (!to_text(a[1], kind_text)) return noted("history_kind");
    if (!to_i32(a[2], depth)) return noted("history_depth");
    if (!to_i32(a[3], max_samples)) return noted("max_samples");
    if (!to_i32(a[4], max_instances)) return noted("max_instances");
    if (!to_i32(a[5], max_per_instance)) return noted("max_samples_per_instance");
    qos::HistoryKind kind;
    if (!parse_history_kind(kind_text, kind)) return nullptr;
    const qos::QosDuration delay = seconds_to_duration(cleanup);
    with_record<qos::DataWriterQos>(self, [&](qos::DataWriterQos& r) {
        r.durability_service.service_cleanup_delay = delay;
        r.durability_service.history_kind = kind;
        r.durability_service.history_depth = depth;
        r.durability_service.max_samples = max_samples;
        r.durability_service.max_instances = max_instances;
        r.durability_service.max_samples_per_instance = max_per_instance;
    });
    return none();
}

// One seconds parameter stored into one duration field.
template <class Record, qos::QosDuration& (*Field)(Record&), const char* Method, const char* Param>
PyObject* set_one_duration(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Method and Param are addresses of char arrays given as template arguments, so each
    // instantiation gets its own static PARAMS with its own method and parameter name.
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, Method, {Param}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    double secs;
    // Param also names the argument for noted when the seconds conversion fails.
    if (!to_seconds(a[0], secs)) return noted(Param);
    const qos::QosDuration d = seconds_to_duration(secs);
    // Field is an accessor fixed at compile time that returns a reference to the one duration to
    // replace.
    with_record<Record>(self, [&](Record& r) { Field(r) = d; });
    return none();
}

// These named arrays exist because a string literal cannot be a template argument, while a
// namespace-scope array with linkage can; they supply the method and parameter names to
// set_one_duration and the other templates below.
constexpr char SET_DEADLINE[] = "set_deadline";
constexpr char SET_LATENCY_BUDGET[] = "set_latency_budget";
constexpr char SET_LIFESPAN[] = "set_lifespan";
constexpr char SET_TIME_BASED_FILTER[] = "set_time_based_filter";
constexpr char PERIOD_SECS[] = "period_secs";
constexpr char DURATION_SECS[] = "duration_secs";
constexpr char MINIMUM_SEPARATION_SECS[] = "minimum_separation_secs";

// Accessors passed as Field: deadline and latency budget exist in both records and are templates,
// lifespan is writer-only and the time based filter reader-only, so each of those two appears in
// one table alone.
template <class Record>
qos::QosDuration& deadline_period(Record& r) {
    return r.deadline.period;
}
template <class Record>
qos::QosDuration& latency_budget_duration(Record& r) {
    return r.latency_budget.duration;
}
qos::QosDuration& lifespan_duration(qos::DataWriterQos& r) { return r.lifespan.duration; }
qos::QosDuration& minimum_separation(qos::DataReaderQos& r) { return r.time_based_filter.minimum_separation; }

template <class Record>
PyObject* set_liveliness(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Kind text and lease seconds are both converted before the kind is matched, then stored
    // together.
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, "set_liveliness", {"kind", "lease_duration_secs"}, 2};
    PyObject* a[2];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::string kind_text;
    double secs;
    if (!to_text(a[0], kind_text)) return noted("kind");
    if (!to_seconds(a[1], secs)) return noted("lease_duration_secs");
    qos::LivelinessKind kind;
    if (!parse_liveliness_kind(kind_text, kind)) return nullptr;
    const qos::QosDuration lease = seconds_to_duration(secs);
    with_record<Record>(self, [&](Record& r) {
        r.liveliness.kind = kind;
        r.liveliness.lease_duration = lease;
    });
    return none();
}

template <class Record>
PyObject* set_destination_order(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, "set_destination_order", {"kind"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::string kind_text;
    if (!to_text(a[0], kind_text)) return noted("kind");
    qos::DestinationOrderKind kind;
    if (!parse_destination_order_kind(kind_text, kind)) return nullptr;
    with_record<Record>(self, [&](Record& r) { r.destination_order.kind = kind; });
    return none();
}

template <class Record>
PyObject* set_ownership(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Only the ownership kind; the writer's strength has its own setter, set_ownership_strength.
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, "set_ownership", {"kind"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::string kind_text;
    if (!to_text(a[0], kind_text)) return noted("kind");
    qos::OwnershipKind kind;
    if (!parse_ownership_kind(kind_text, kind)) return nullptr;
    with_record<Record>(self, [&](Record& r) { r.ownership.kind = kind; });
    return none();
}

// One signed 32-bit parameter stored into one field of the writer record.
template <std::int32_t& (*Field)(qos::DataWriterQos&), const char* Method>
PyObject* set_writer_int(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Writer-only, so the class name is fixed instead of taken from the traits, and both integer
    // setters name their single parameter "value".
    static constexpr Params PARAMS{"DataWriterQos", Method, {"value"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::int32_t v;
    if (!to_i32(a[0], v)) return noted("value");
    with_record<qos::DataWriterQos>(self, [&](qos::DataWriterQos& r) { Field(r) = v; });
    return none();
}

constexpr char SET_OWNERSHIP_STRENGTH[] = "set_ownership_strength";
constexpr char SET_TRANSPORT_PRIORITY[] = "set_transport_priority";
// Accessors used as Field by set_writer_int, one per integer policy.
std::int32_t& ownership_strength(qos::DataWriterQos& r) { return r.ownership_strength.value; }
std::int32_t& transport_priority(qos::DataWriterQos& r) { return r.transport_priority.value; }

template <class Record>
PyObject* set_partition(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, "set_partition", {"names"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::vector<std::string> names;
    if (!to_text_list(a[0], names)) return noted("names");
    // The record's list is replaced as a whole, not merged: after the swap it holds exactly the
    // converted names.
    with_record<Record>(self, [&](Record& r) { r.partition.names.swap(names); });
    return none();  // the old list leaves with `names`, after the lock
}

template <class Record>
PyObject* set_presentation(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{
        QosTraits<Record>::CLASS, "set_presentation", {"scope", "coherent_access", "ordered_access"}, 3};
    PyObject* a[3];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::string scope_text;
    bool coherent, ordered;
    if (!to_text(a[0], scope_text)) return noted("scope");
    // to_flag converts each access flag; both are written with the scope in the same locked step.
    if (!to_flag(a[1], coherent)) return noted("coherent_access");
    if (!to_flag(a[2], ordered)) return noted("ordered_access");
    qos::PresentationAccessScope scope;
    if (!parse_presentation_scope(scope_text, scope)) return nullptr;
    with_record<Record>(self, [&](Record& r) {
        r.presentation.access_scope = scope;
        r.presentation.coherent_access = coherent;
        r.presentation.ordered_access = ordered;
    });
    return none();
}

template <class Record>
PyObject* set_history(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, "set_history", {"kind", "depth"}, 2};
    PyObject* a[2];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::string kind_text;
    std::int32_t depth;
    if (!to_text(a[0], kind_text)) return noted("kind");
    // The depth is stored for either kind, KeepAll included.
    if (!to_i32(a[1], depth)) return noted("depth");
    qos::HistoryKind kind;
    if (!parse_history_kind(kind_text, kind)) return nullptr;
    with_record<Record>(self, [&](Record& r) {
        r.history.kind = kind;
        r.history.depth = depth;
    });
    return none();
}

template <class Record>
PyObject* set_resource_limits(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{QosTraits<Record>::CLASS,
                                    "set_resource_limits",
                                    {"max_samples", "max_instances", "max_samples_per_instance"},
                                    3};
    PyObject* a[3];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::int32_t max_samples, max_instances, max_per_instance;
    // The three counts are stored as to_i32 returns them, in one locked step.
    if (!to_i32(a[0], max_samples)) return noted("max_samples");
    if (!to_i32(a[1], max_instances)) return noted("max_instances");
    if (!to_i32(a[2], max_per_instance)) return noted("max_samples_per_instance");
    with_record<Record>(self, [&](Record& r) {
        r.resource_limits.max_samples = max_samples;
        r.resource_limits.max_instances = max_instances;
        r.resource_limits.max_samples_per_instance = max_per_instance;
    });
    return none();
}

// Writer-only: one flag converted by to_flag and stored alone.
PyObject* set_writer_data_lifecycle(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{
        "DataWriterQos", "set_writer_data_lifecycle", {"autodispose_unregistered_instances"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    bool autodispose;
    if (!to_flag(a[0], autodispose)) return noted("autodispose_unregistered_instances");
    with_record<qos::DataWriterQos>(
        self, [&](qos::DataWriterQos& r) { r.writer_data_lifecycle.autodispose_unregistered_instances = autodispose; });
    return none();
}

// Reader-only: both delays pass through seconds_to_duration before the lock, so a negative delay
// is stored as infinite.
PyObject* set_reader_data_lifecycle(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{"DataReaderQos",
                                    "set_reader_data_lifecycle",
                                    {"autopurge_nowriter_samples_delay_secs", "autopurge_disposed_samples_delay_secs"},
                                    2};
    PyObject* a[2];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    double nowriter, disposed;
    if (!to_seconds(a[0], nowriter)) return noted("autopurge_nowriter_samples_delay_secs");
    if (!to_seconds(a[1], disposed)) return noted("autopurge_disposed_samples_delay_secs");
    const qos::QosDuration nowriter_delay = seconds_to_duration(nowriter);
    const qos::QosDuration disposed_delay = seconds_to_duration(disposed);
    with_record<qos::DataReaderQos>(self, [&](qos::DataReaderQos& r) {
        r.reader_data_lifecycle.autopurge_nowriter_samples_delay = nowriter_delay;
        r.reader_data_lifecycle.autopurge_disposed_samples_delay = disposed_delay;
    });
    return none();
}

// User, topic or group data: the whole byte list, replaced.
template <class Record, std::vector<std::uint8_t>& (*Field)(Record&), const char* Method>
PyObject* set_data(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Replaces the whole byte vector through a swap, so the old bytes are freed after the lock
    // when `bytes` goes out of scope; Field selects user, topic or group data.
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, Method, {"data"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::vector<std::uint8_t> bytes;
    if (!to_byte_list(a[0], bytes)) return noted("data");
    with_record<Record>(self, [&](Record& r) { Field(r).swap(bytes); });
    return none();
}

constexpr char SET_USER_DATA[] = "set_user_data";
constexpr char SET_TOPIC_DATA[] = "set_topic_data";
constexpr char SET_GROUP_DATA[] = "set_group_data";
// Templates because both records carry user, topic and group data, as both method tables show.
template <class Record>
std::vector<std::uint8_t>& user_data(Record& r) {
    return r.user_data.value;
}
template <class Record>
std::vector<std::uint8_t>& topic_data(Record& r) {
    return r.topic_data.value;
}
template <class Record>
std::vector<std::uint8_t>& group_data(Record& r) {
    return r.group_data.value;
}

// ---------------------------------------------------------------------------
// Getters.

template <class Record, const char* Method>
bool no_arguments(PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // No parameter names and a count of 0 describe a call without arguments; `a` has one slot only
    // because a C++ array cannot have zero length.
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, Method, {nullptr}, 0};
    PyObject* a[1];
    return PARAMS.match(args, n, kw, a);
}

// Method names for the getters' argument checks, kept as arrays so they can be template arguments.
constexpr char RELIABILITY_KIND[] = "reliability_kind";
constexpr char DURABILITY_KIND_NAME[] = "durability_kind";
constexpr char HISTORY_KIND_NAME[] = "history_kind";
constexpr char HISTORY_DEPTH[] = "history_depth";

template <class Record>
PyObject* reliability_kind(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments<Record, RELIABILITY_KIND>(args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The lock is held only to copy the kind; the Python string is built after it is released.
    const auto kind = with_record<Record>(self, [](Record& r) { return r.reliability.kind; });
    // Any value other than BestEffort reads as "Reliable", and the text is the CamelCase form
    // whatever spelling was set: set_reliability("best_effort", 0) followed by reliability_kind()
    // gives "BestEffort".
    return PyUnicode_FromString(kind == qos::ReliabilityKind::BestEffort ? "BestEffort" : "Reliable");
}

template <class Record>
PyObject* durability_kind(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments<Record, DURABILITY_KIND_NAME>(args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    const auto kind = with_record<Record>(self, [](Record& r) { return r.durability.kind; });
    // "Volatile" stays as the text for a value matching none of the four cases.
    const char* text = "Volatile";
    switch (kind) {
        case qos::DurabilityKind::Volatile: text = "Volatile"; break;
        case qos::DurabilityKind::TransientLocal: text = "TransientLocal"; break;
        case qos::DurabilityKind::Transient: text = "Transient"; break;
        case qos::DurabilityKind::Persistent: text = "Persistent"; break;
    }
    return PyUnicode_FromString(text);
}

template <class Record>
PyObject* history_kind(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments<Record, HISTORY_KIND_NAME>(args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    const auto kind = with_record<Record>(self, [](Record& r) { return r.history.kind; });
    // Any value other than KeepLast reads as "KeepAll".
    return PyUnicode_FromString(kind == qos::HistoryKind::KeepLast ? "KeepLast" : "KeepAll");
}

template <class Record>
PyObject* history_depth(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments<Record, HISTORY_DEPTH>(args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    const std::int32_t depth = with_record<Record>(self, [](Record& r) { return r.history.depth; });
    // The int32 depth widens to long without loss.
    return PyLong_FromLong(depth);
}

// ---------------------------------------------------------------------------
// Constructors and method tables.

template <class Record>
PyObject* qos_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // __new__ receives an argument tuple and dict, hence match_tuple; the count of 0 means
    // DataWriterQos() and DataReaderQos() take no arguments.
    static constexpr Params PARAMS{QosTraits<Record>::CLASS, "__new__", {nullptr}, 0};
    PyObject* a[1];
    if (!PARAMS.match_tuple(args, kwargs, a)) return nullptr;
    // Each instance owns a fresh Guarded record built by its default constructor, so a new object
    // starts from the record type's defaults; new_instance receives the native object by move.
    typename QosTraits<Record>::Object object{std::make_unique<foundation::Guarded<Record>>()};
    return new_instance(type, std::move(object));
}

using W = qos::DataWriterQos;
using R = qos::DataReaderQos;

// Template-ids with commas, such as set_one_duration<W, ...>, are wrapped in parentheses at each
// use because the macro would otherwise split them into separate arguments.
#define KALDRIN_METHOD(name, fn, doc) method<fn>(name, doc)

// Each docstring begins with "name($self, ...)\n--\n\n", the form from which CPython derives
// __text_signature__ for help() and inspect.signature. The table ends with an all-null entry, and
// the writer-only setters such as set_lifespan and set_durability_service appear only here.
PyMethodDef WRITER_METHODS[] = {
    KALDRIN_METHOD("set_reliability", set_reliability<W>,
                   "set_reliability($self, kind, max_blocking_time_secs)\n--\n\n"),
    KALDRIN_METHOD("set_durability", set_durability<W>, "set_durability($self, kind)\n--\n\n"),
    KALDRIN_METHOD("set_durability_service", set_durability_service,
                   "set_durability_service($self, cleanup_delay_secs, history_kind, history_depth, max_samples, "
                   "max_instances, max_samples_per_instance)\n--\n\n"),
    KALDRIN_METHOD("set_deadline", (set_one_duration<W, deadline_period<W>, SET_DEADLINE, PERIOD_SECS>),
                   "set_deadline($self, period_secs)\n--\n\n"),
    KALDRIN_METHOD("set_latency_budget",
                   (set_one_duration<W, latency_budget_duration<W>, SET_LATENCY_BUDGET, DURATION_SECS>),
                   "set_latency_budget($self, duration_secs)\n--\n\n"),
    KALDRIN_METHOD("set_liveliness", set_liveliness<W>, "set_liveliness($self, kind, lease_duration_secs)\n--\n\n"),
    KALDRIN_METHOD("set_destination_order", set_destination_order<W>, "set_destination_order($self, kind)\n--\n\n"),
    KALDRIN_METHOD("set_lifespan", (set_one_duration<W, lifespan_duration, SET_LIFESPAN, DURATION_SECS>),
                   "set_lifespan($self, duration_secs)\n--\n\n"),
    KALDRIN_METHOD("set_ownership", set_ownership<W>, "set_ownership($self, kind)\n--\n\n"),
    KALDRIN_METHOD("set_ownership_strength", (set_writer_int<ownership_strength, SET_OWNERSHIP_STRENGTH>),
                   "set_ownership_strength($self, value)\n--\n\n"),
    KALDRIN_METHOD("set_partition", set_partition<W>, "set_partition($self, names)\n--\n\n"),
    KALDRIN_METHOD("set_presentation", set_presentation<W>,
                   "set_presentation($self, scope, coherent_access, ordered_access)\n--\n\n"),
    KALDRIN_METHOD("set_history", set_history<W>, "set_history($self, kind, depth)\n--\n\n"),
    KALDRIN_METHOD("set_resource_limits", set_resource_limits<W>,
                   "set_resource_limits($self, max_samples, max_instances, max_samples_per_instance)\n--\n\n"),
    KALDRIN_METHOD("set_transport_priority", (set_writer_int<transport_priority, SET_TRANSPORT_PRIORITY>),
                   "set_transport_priority($self, value)\n--\n\n"),
    KALDRIN_METHOD("set_writer_data_lifecycle", set_writer_data_lifecycle,
                   "set_writer_data_lifecycle($self, autodispose_unregistered_instances)\n--\n\n"),
    KALDRIN_METHOD("set_user_data", (set_data<W, user_data<W>, SET_USER_DATA>), "set_user_data($self, data)\n--\n\n"),
    KALDRIN_METHOD("set_topic_data", (set_data<W, topic_data<W>, SET_TOPIC_DATA>),
                   "set_topic_data($self, data)\n--\n\n"),
    KALDRIN_METHOD("set_group_data", (set_data<W, group_data<W>, SET_GROUP_DATA>),
                   "set_group_data($self, data)\n--\n\n"),
    KALDRIN_METHOD("reliability_kind", reliability_kind<W>, "reliability_kind($self)\n--\n\n"),
    KALDRIN_METHOD("durability_kind", durability_kind<W>, "durability_kind($self)\n--\n\n"),
    KALDRIN_METHOD("history_kind", history_kind<W>, "history_kind($self)\n--\n\n"),
    KALDRIN_METHOD("history_depth", history_depth<W>, "history_depth($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The shared templates instantiated for R, plus set_time_based_filter and
// set_reader_data_lifecycle, which only a reader has.
PyMethodDef READER_METHODS[] = {
    KALDRIN_METHOD("set_reliability", set_reliability<R>,
                   "set_reliability($self, kind, max_blocking_time_secs)\n--\n\n"),
    KALDRIN_METHOD("set_durability", set_durability<R>, "set_durability($self, kind)\n--\n\n"),
    KALDRIN_METHOD("set_deadline", (set_one_duration<R, deadline_period<R>, SET_DEADLINE, PERIOD_SECS>),
                   "set_deadline($self, period_secs)\n--\n\n"),
    KALDRIN_METHOD("set_latency_budget",
                   (set_one_duration<R, latency_budget_duration<R>, SET_LATENCY_BUDGET, DURATION_SECS>),
                   "set_latency_budget($self, duration_secs)\n--\n\n"),
    KALDRIN_METHOD("set_liveliness", set_liveliness<R>, "set_liveliness($self, kind, lease_duration_secs)\n--\n\n"),
    KALDRIN_METHOD("set_destination_order", set_destination_order<R>, "set_destination_order($self, kind)\n--\n\n"),
    KALDRIN_METHOD("set_ownership", set_ownership<R>, "set_ownership($self, kind)\n--\n\n"),
    KALDRIN_METHOD("set_partition", set_partition<R>, "set_partition($self, names)\n--\n\n"),
    KALDRIN_METHOD("set_presentation", set_presentation<R>,
                   "set_presentation($self, scope, coherent_access, ordered_access)\n--\n\n"),
    KALDRIN_METHOD("set_history", set_history<R>, "set_history($self, kind, depth)\n--\n\n"),
    KALDRIN_METHOD("set_resource_limits", set_resource_limits<R>,
                   "set_resource_limits($self, max_samples, max_instances, max_samples_per_instance)\n--\n\n"),
    KALDRIN_METHOD("set_time_based_filter",
                   (set_one_duration<R, minimum_separation, SET_TIME_BASED_FILTER, MINIMUM_SEPARATION_SECS>),
                   "set_time_based_filter($self, minimum_separation_secs)\n--\n\n"),
    KALDRIN_METHOD("set_reader_data_lifecycle", set_reader_data_lifecycle,
                   "set_reader_data_lifecycle($self, autopurge_nowriter_samples_delay_secs, "
                   "autopurge_disposed_samples_delay_secs)\n--\n\n"),
    KALDRIN_METHOD("set_user_data", (set_data<R, user_data<R>, SET_USER_DATA>), "set_user_data($self, data)\n--\n\n"),
    KALDRIN_METHOD("set_topic_data", (set_data<R, topic_data<R>, SET_TOPIC_DATA>),
                   "set_topic_data($self, data)\n--\n\n"),
    KALDRIN_METHOD("set_group_data", (set_data<R, group_data<R>, SET_GROUP_DATA>),
                   "set_group_data($self, data)\n--\n\n"),
    KALDRIN_METHOD("reliability_kind", reliability_kind<R>, "reliability_kind($self)\n--\n\n"),
    KALDRIN_METHOD("durability_kind", durability_kind<R>, "durability_kind($self)\n--\n\n"),
    KALDRIN_METHOD("history_kind", history_kind<R>, "history_kind($self)\n--\n\n"),
    KALDRIN_METHOD("history_depth", history_depth<R>, "history_depth($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef KALDRIN_METHOD

}  // namespace

// NaN, infinity and any negative number all give the infinite duration. Otherwise secs is rounded
// to whole milliseconds and capped, then split into whole seconds and a fraction in units of 2^-32
// s: 1.5 s gives 1500 ms and so {1, 500·2^32/1000 = 2147483648}, while 0.0004 s rounds to 0 ms and
// gives {0, 0}.
qos::QosDuration seconds_to_duration(double secs) {
    if (std::isnan(secs) || std::isinf(secs) || secs < 0.0) return qos::QOS_DURATION_INFINITE;
    double ms = std::round(secs * 1000.0);  // halves away from zero
    if (ms < 0.0) ms = 0.0;
    // The cap keeps m / 1000 at most 2147483, within int32; 1e10 s becomes 2147483 s plus 647 ms.
    if (ms > 2147483647.0) ms = 2147483647.0;
    const auto m = static_cast<std::uint64_t>(ms);
    // The shift is done in 64 bits because (m % 1000) << 32 reaches 999·2^32, far past 32 bits;
    // the division truncates, so 1 ms becomes 4294967 units.
    return qos::QosDuration{static_cast<std::int32_t>(m / 1000), static_cast<std::uint32_t>(((m % 1000) << 32) / 1000)};
}

// Copies the whole writer record while holding its lock, so the returned value cannot change under
// later setter calls; a poisoned lock ends the process through fatal.
qos::DataWriterQos cloned_inner(const PyDataWriterQos& obj) {
    auto guard = obj.record->lock();
    if (!guard) fatal("DataWriterQos lock poisoned");
    return **guard;
}

// Reader counterpart of the copy above, with the same handling of a poisoned lock.
qos::DataReaderQos cloned_inner(const PyDataReaderQos& obj) {
    auto guard = obj.record->lock();
    if (!guard) fatal("DataReaderQos lock poisoned");
    return **guard;
}

// In order: the name exec_module registers in the module, the dotted type name, the docstring with
// its text signature, the method table, the constructor built from qos_new, the deallocator and
// the instance size.
const ClassDef DATA_WRITER_QOS_CLASS{
    "DataWriterQos",
    "kaldrin_py.DataWriterQos",
    "DataWriterQos()\n--\n\n"
    "QoS builder of a `DataWriter` (DDS 1.4 §2.2.3, all 22 policies): start from the defaults and\n"
    "change one policy per setter call. The default values follow the DDS 1.4 §2.2.3 defaults.",
    WRITER_METHODS,
    nullptr,
    constructor<qos_new<qos::DataWriterQos>>,
    nullptr,
    dealloc_instance<PyDataWriterQos>,
    instance_size<PyDataWriterQos>(),
};

// Same layout for the reader; its docstring carries only the text signature.
const ClassDef DATA_READER_QOS_CLASS{
    "DataReaderQos",
    "kaldrin_py.DataReaderQos",
    "DataReaderQos()\n--\n\n",
    READER_METHODS,
    nullptr,
    constructor<qos_new<qos::DataReaderQos>>,
    nullptr,
    dealloc_instance<PyDataReaderQos>,
    instance_size<PyDataReaderQos>(),
};

}  // namespace kaldrin::py
