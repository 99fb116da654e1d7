/*
 * Builds the Python classes for the DCPS entity chain: participant factory, participant, bytes and
 * shape topics, publisher, subscriber, and the bytes and shape writers and readers. Each function
 * is a fast-call entry gathered into a method or get/set table, and the ClassDef records at the
 * end tie those tables to a binding struct. Every method runs in the same order: match the
 * arguments against a Params list, take a SharedBorrow on self (and on each object argument)
 * before reading its native payload, convert the Python values, call the DCPS object, then wrap
 * the result or raise its error. Calls that may wait go through blocking_call, and sends, takes
 * and liveliness assertions run with the interpreter lock released; status polls keep the lock.
 * Writer and reader bindings also hold the listener bridge they installed, which set_listener,
 * clear_listener and the collector hooks share.
 */
#include "py/entities.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dcps/entities/participant_factory.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime_config.hpp"
#include "py/listener.hpp"
#include "py/qos.hpp"
#include "py/shape.hpp"

namespace kaldrin::py {

namespace {

using dcps::RawBytes;
using dcps::ShapeType;

// Shorthand for a method-table entry whose C function is bound as a template argument of method;
// it is undefined after the last table so the name is not left defined for the rest of the
// translation unit.
#define KALDRIN_METHOD(name, fn, doc) method<fn>(name, doc)

// Matches against a Params with no names, so any positional or keyword argument is refused. The
// one-slot array only gives match somewhere to write. Callers return nullptr on false, relying on
// the exception match has already set.
bool no_arguments(const char* cls, const char* method, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    const Params params{cls, method, {nullptr}, 0};
    PyObject* a[1];
    return params.match(args, n, kw, a);
}

// Handles go out through the unsigned 64-bit constructor, so a handle above the signed range stays
// a positive int; handle_argument reads them back with to_u64.
PyObject* handle_to_py(dcps::InstanceHandle h) { return PyLong_FromUnsignedLongLong(h); }

// A count inside a status tuple: its low 32 bits as a signed value.
std::int32_t status_count(std::uint64_t n) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(n)); }

// (n, 0, n, 0, 0): the matched-status tuple a count poll gives.
PyObject* matched_status_tuple(std::uint64_t n) {
    // Worked example: n = 5 gives (5, 0, 5, 0, 0). For n = 2^32 + 3, status_count keeps only the
    // low 32 bits, so both count slots hold 3. The trailing K format packs the handle as an
    // unsigned long long.
    const int c = status_count(n);
    // The last handle is always 0.
    return Py_BuildValue("(iiiiK)", c, 0, c, 0, static_cast<unsigned long long>(0));
}

// (c, 0): the count tuples of the other statuses.
PyObject* count_status_tuple(std::uint64_t c) { return Py_BuildValue("(ii)", status_count(c), 0); }

// A new list of one item per element, in order; nullptr when an item cannot
// be built.
template <class Sample, class MakeItem>
PyObject* list_of(std::vector<Sample>& samples, MakeItem&& make_item) {
    // PyList_New gives samples.size() empty slots, and each iteration fills its slot by index. The
    // vector is taken by non-const reference so make_item may move out of each element, as
    // shape_list does. An empty vector gives an empty list.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(samples.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        PyObject* item = make_item(samples[i]);
        // On a failed item, the half-filled list is released whole, which drops the items already
        // stored in it. The nullptr passes the item's exception on to the caller.
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list;
}

// The vector is taken by value so list_of has an lvalue to index; the result of a get_discovered_*
// call moves straight in.
PyObject* handle_list(std::vector<dcps::InstanceHandle> handles) {
    return list_of(handles, [](dcps::InstanceHandle h) { return handle_to_py(h); });
}

// An argument that must be an instance of exactly one class of the module.
bool expect_instance(PyObject* value, ClassId id) {
    // This is an exact class test against one module class. On a mismatch, raise_wrong_type sets
    // an error naming the expected class, and its result is passed back; callers treat it as false
    // and return at once.
    if (is_instance_of(value, id)) return true;
    return raise_wrong_type(value, class_def(id).name);
}

// ===========================================================================
// DomainParticipantFactory

dcps::DomainParticipantFactory& factory() { return dcps::DomainParticipantFactory::instance(); }

// A static method, so the first parameter is unused. Each call wraps a fresh, empty PyFactory,
// because every factory method reaches the process-wide DCPS factory through factory() rather than
// through the wrapped value.
PyObject* factory_instance(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("DomainParticipantFactory", "instance", args, n, kw)) return nullptr;
    return wrap(ClassId::DomainParticipantFactory, PyFactory{});
}

// Matches and converts `domain_id` of the three participant-creating
// methods; false with the exception set.
bool domain_id_argument(const char* method, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                        std::int32_t& domain_id) {
    // One name and one required argument, shared by the three creating methods. Only the method
    // name passed in differs, so an argument error names the method that was actually called.
    const Params params{"DomainParticipantFactory", method, {"domain_id"}, 1};
    PyObject* a[1];
    if (!params.match(args, n, kw, a)) return false;
    // to_i32 both converts the argument and range-checks it into domain_id. On failure, noted tags
    // the pending error with the argument name before false goes back.
    if (to_i32(a[0], domain_id)) return true;
    noted("domain_id");
    return false;
}

// A failed DdsResult becomes a raised Python exception through raise_dds. Otherwise the
// participant is moved into the binding, so the new Python object owns it.
PyObject* wrap_participant(dcps::DdsResult<dcps::DomainParticipant> participant) {
    if (!participant) return raise_dds(participant.error());
    return wrap(ClassId::DomainParticipant, PyParticipant{std::move(*participant)});
}

PyObject* factory_create_participant_offline(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    std::int32_t domain_id;
    if (!domain_id_argument("create_participant_offline", args, n, kw, domain_id)) return nullptr;
    // Every method keeps its SharedBorrow in a local, so the borrow lasts until the function
    // returns. A failed take has already set the exception, and the caller just returns nullptr.
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The offline call's result is placed into the binding directly; unlike the two live forms,
    // this path has no raise_dds branch.
    return wrap(ClassId::DomainParticipant,
                PyParticipant{factory().create_participant_offline(domain_id, qos::DomainParticipantQos{})});
}

PyObject* factory_create_participant(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    std::int32_t domain_id;
    if (!domain_id_argument("create_participant", args, n, kw, domain_id)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // No QoS argument is read: both live and offline participants are built with a default
    // DomainParticipantQos.
    return wrap_participant(factory().create_participant(domain_id, qos::DomainParticipantQos{}));
}

// The configuration of create_participant with a 20 ms tick and a 100 ms
// regular announcement period; every other field from the environment.
PyObject* factory_create_participant_fast(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    std::int32_t domain_id;
    if (!domain_id_argument("create_participant_fast", args, n, kw, domain_id)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The config starts from the environment, so only the two timing fields differ from it. The
    // participant is then built by new_with_runtime rather than by the factory, which is why the
    // factory is told of it by track afterwards.
    dcps::RuntimeConfig config = dcps::RuntimeConfig::from_env();
    config.tick_period = foundation::Duration::from_parts(0, 20'000'000);
    config.spdp_announce_period = foundation::Duration::from_parts(0, 100'000'000);
    dcps::DomainParticipantFactory& f = factory();
    auto participant =
        dcps::DomainParticipant::new_with_runtime(domain_id, qos::DomainParticipantQos{}, std::move(config));
    if (!participant) return raise_dds(participant.error());
    // track runs before the move below, while *participant still holds the participant; after the
    // move, only the binding refers to it.
    f.track(*participant);
    return wrap(ClassId::DomainParticipant, PyParticipant{std::move(*participant)});
}

// Each docstring opens with "name(signature)\n--\n\n", the form from which Python's introspection
// reads the signature. The table ends with the all-null sentinel entry the interpreter scans for.
PyMethodDef FACTORY_METHODS[] = {
    static_method<factory_instance>("instance", "instance()\n--\n\nSingleton."),
    KALDRIN_METHOD("create_participant_offline", factory_create_participant_offline,
                   "create_participant_offline($self, domain_id)\n--\n\n"
                   "Offline participant (no UDP bind) — ideal for unit tests."),
    KALDRIN_METHOD("create_participant", factory_create_participant,
                   "create_participant($self, domain_id)\n--\n\nLive participant with UDP + SPDP/SEDP."),
    KALDRIN_METHOD("create_participant_fast", factory_create_participant_fast,
                   "create_participant_fast($self, domain_id)\n--\n\n"
                   "Live participant with tuned timings (fast discovery)."),
    {nullptr, nullptr, 0, nullptr},
};

// ===========================================================================
// DomainParticipant

const dcps::DomainParticipant& participant_of(PyObject* self) { return native<PyParticipant>(self).participant; }

// A get/set getter: the closure pointer is unused, and the domain id comes back as a Python int.
PyObject* participant_domain_id(PyObject* self, void*) {
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    return PyLong_FromLong(participant_of(self).domain_id());
}

PyObject* participant_topics_len(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("DomainParticipant", "topics_len", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The registry size is returned as an unsigned 64-bit int.
    return PyLong_FromUnsignedLongLong(participant_of(self).topics_len());
}

// A participant whose runtime() is empty reports 0 discovered participants instead of raising.
PyObject* participant_discovered_participants_count(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("DomainParticipant", "discovered_participants_count", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    const auto& runtime = participant_of(self).runtime();
    const std::size_t count = runtime ? runtime->discovered_participants().size() : 0;
    return PyLong_FromSize_t(count);
}

PyObject* participant_create_publisher(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("DomainParticipant", "create_publisher", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // create_publisher reads no QoS: the publisher is always made with a default PublisherQos and
    // moved into a PyPublisher binding.
    return wrap(ClassId::Publisher, PyPublisher{participant_of(self).create_publisher(qos::PublisherQos{})});
}

PyObject* participant_create_subscriber(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("DomainParticipant", "create_subscriber", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The subscriber is likewise made with a default SubscriberQos and wrapped by value.
    return wrap(ClassId::Subscriber, PySubscriber{participant_of(self).create_subscriber(qos::SubscriberQos{})});
}

PyObject* participant_assert_liveliness(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("DomainParticipant", "assert_liveliness", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // Its writers' liveliness HEARTBEATs are sent with the interpreter lock released.
    if (const auto& runtime = participant_of(self).runtime()) {
        // AllowThreads drops the interpreter lock for this block and retakes it at the closing
        // brace, before none() touches a Python object.
        AllowThreads released;
        runtime->assert_liveliness();
    }
    return none();
}

// Shared by both topic kinds: T is the DCPS sample type, Binding is the payload struct, and result
// is the class to wrap into. The name must convert as text, and any DDS error from create_topic<T>
// is raised.
template <class T, class Binding>
PyObject* create_topic(PyObject* self, const char* method, ClassId result, PyObject* const* args, Py_ssize_t n,
                       PyObject* kw) {
    const Params params{"DomainParticipant", method, {"name"}, 1};
    PyObject* a[1];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::string name;
    // noted returns nullptr here, so the failed conversion ends the call with the error tagged as
    // coming from `name`.
    if (!to_text(a[0], name)) return noted("name");
    auto topic = participant_of(self).create_topic<T>(name);
    if (!topic) return raise_dds(topic.error());
    return wrap(result, Binding{std::move(*topic)});
}

PyObject* participant_create_bytes_topic(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_topic<RawBytes, PyBytesTopic>(self, "create_bytes_topic", ClassId::BytesTopic, args, n, kw);
}

PyObject* participant_create_shape_topic(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_topic<ShapeType, PyShapeTopic>(self, "create_shape_topic", ClassId::ShapeTopic, args, n, kw);
}

// The four ignore operations and contains_entity take one handle: shared
// access to the participant, then the handle; nullopt with the exception
// set.
std::optional<SharedBorrow> handle_argument(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t n,
                                            PyObject* kw, dcps::InstanceHandle& handle) {
    // The participant borrow itself is returned rather than a bool. That way the caller keeps
    // shared access alive while it uses the handle, and handle is written only on the success
    // path.
    const Params params{"DomainParticipant", method, {"handle"}, 1};
    PyObject* a[1];
    if (!params.match(args, n, kw, a)) return std::nullopt;
    auto access = SharedBorrow::take(self);
    if (!access) return std::nullopt;
    std::uint64_t value;
    if (!to_u64(a[0], value)) {
        noted("handle");
        return std::nullopt;
    }
    handle = value;
    return access;
}

// Ignore is a pointer to a const member of DomainParticipant that takes one handle, so this one
// body serves all four ignore operations. Those members return nothing, so there is no result to
// check.
template <void (dcps::DomainParticipant::*Ignore)(dcps::InstanceHandle) const>
PyObject* participant_ignore(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    dcps::InstanceHandle handle;
    auto access = handle_argument(self, method, args, n, kw, handle);
    if (!access) return nullptr;
    (participant_of(self).*Ignore)(handle);
    return none();
}

// Each ignore entry point differs only in the member pointer and in the method name used for
// argument errors.
PyObject* participant_ignore_participant(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return participant_ignore<&dcps::DomainParticipant::ignore_participant>(self, "ignore_participant", args, n, kw);
}

PyObject* participant_ignore_topic(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return participant_ignore<&dcps::DomainParticipant::ignore_topic>(self, "ignore_topic", args, n, kw);
}

PyObject* participant_ignore_publication(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return participant_ignore<&dcps::DomainParticipant::ignore_publication>(self, "ignore_publication", args, n, kw);
}

PyObject* participant_ignore_subscription(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return participant_ignore<&dcps::DomainParticipant::ignore_subscription>(self, "ignore_subscription", args, n, kw);
}

PyObject* participant_contains_entity(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    dcps::InstanceHandle handle;
    auto access = handle_argument(self, "contains_entity", args, n, kw, handle);
    if (!access) return nullptr;
    // The bool answer from contains_entity is turned into a Python bool through py_bool.
    return py_bool(participant_of(self).contains_entity(handle));
}

PyObject* participant_get_discovered_topics(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("DomainParticipant", "get_discovered_topics", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The discovered handles come back as a new list of ints; an empty discovery gives an empty
    // list.
    return handle_list(participant_of(self).get_discovered_topics());
}

PyObject* participant_get_discovered_participants(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("DomainParticipant", "get_discovered_participants", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    return handle_list(participant_of(self).get_discovered_participants());
}

PyMethodDef PARTICIPANT_METHODS[] = {
    KALDRIN_METHOD("topics_len", participant_topics_len, "topics_len($self)\n--\n\nTopic registry size."),
    KALDRIN_METHOD("discovered_participants_count", participant_discovered_participants_count,
                   "discovered_participants_count($self)\n--\n\nNumber of remote participants discovered via SPDP."),
    KALDRIN_METHOD("create_publisher", participant_create_publisher, "create_publisher($self)\n--\n\n"),
    KALDRIN_METHOD("create_subscriber", participant_create_subscriber, "create_subscriber($self)\n--\n\n"),
    KALDRIN_METHOD("assert_liveliness", participant_assert_liveliness,
                   "assert_liveliness($self)\n--\n\nAsserts liveliness for all manual_by_participant writers."),
    KALDRIN_METHOD("create_bytes_topic", participant_create_bytes_topic,
                   "create_bytes_topic($self, name)\n--\n\n"
                   "Bytes topic (type name `kaldrin::RawBytes`). For untyped\npayload transfer."),
    KALDRIN_METHOD("create_shape_topic", participant_create_shape_topic,
                   "create_shape_topic($self, name)\n--\n\n"
                   "Shape topic (type name `ShapeType`). For interoperability tests against\n"
                   "the shapes demonstration programs of other DDS implementations."),
    KALDRIN_METHOD("ignore_participant", participant_ignore_participant,
                   "ignore_participant($self, handle)\n--\n\n"
                   "Ignore a remote participant by InstanceHandle (Spec §2.2.2.2.1.14)."),
    KALDRIN_METHOD("ignore_topic", participant_ignore_topic, "ignore_topic($self, handle)\n--\n\nIgnore topic."),
    KALDRIN_METHOD("ignore_publication", participant_ignore_publication,
                   "ignore_publication($self, handle)\n--\n\nIgnore publication."),
    KALDRIN_METHOD("ignore_subscription", participant_ignore_subscription,
                   "ignore_subscription($self, handle)\n--\n\nIgnore subscription."),
    KALDRIN_METHOD("contains_entity", participant_contains_entity,
                   "contains_entity($self, handle)\n--\n\n`contains_entity(handle)` — Spec §2.2.2.2.1.10."),
    KALDRIN_METHOD("get_discovered_topics", participant_get_discovered_topics,
                   "get_discovered_topics($self)\n--\n\nReturns the InstanceHandles of all discovered topics."),
    KALDRIN_METHOD("get_discovered_participants", participant_get_discovered_participants,
                   "get_discovered_participants($self)\n--\n\n"
                   "Returns the InstanceHandles of all discovered participants."),
    {nullptr, nullptr, 0, nullptr},
};

// domain_id is read-only: its setter slot is null, so assigning it from Python raises.
PyGetSetDef PARTICIPANT_GET_SETS[] = {
    {"domain_id", getter<participant_domain_id>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ===========================================================================
// BytesTopic and ShapeTopic: one getter serves both classes for `name`.

PyObject* topic_name(PyObject* self, void*) {
    // The binding is picked by exact class: any object that is not a BytesTopic is read as a
    // PyShapeTopic. The name is read while the borrow is held, then copied into a new str by
    // explicit length.
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    const std::string& name = is_instance_of(self, ClassId::BytesTopic) ? native<PyBytesTopic>(self).topic.name()
                                                                        : native<PyShapeTopic>(self).topic.name();
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// The type name comes from T::TYPE_NAME, so every topic of a class reports the same value whatever
// its name.
template <class T>
PyObject* topic_type_name(PyObject* self, void*) {
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    return PyUnicode_FromStringAndSize(T::TYPE_NAME.data(), static_cast<Py_ssize_t>(T::TYPE_NAME.size()));
}

// The two topic classes share topic_name and differ only in which sample type supplies type_name.
PyGetSetDef BYTES_TOPIC_GET_SETS[] = {
    {"name", getter<topic_name>, nullptr, nullptr, nullptr},
    {"type_name", getter<topic_type_name<RawBytes>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef SHAPE_TOPIC_GET_SETS[] = {
    {"name", getter<topic_name>, nullptr, nullptr, nullptr},
    {"type_name", getter<topic_type_name<ShapeType>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ===========================================================================
// Publisher and Subscriber

// One create call: topic of exactly the method's class, then (for the
// _with_qos forms) a QoS object of exactly the matching class, copied under
// its lock; then the DCPS creation, with the interpreter lock held.
template <class T, class TopicBinding, class QosBinding, class Entity, class Create>
PyObject* create_endpoint(PyObject* self, const char* cls, const char* method, bool with_qos, ClassId topic_class,
                          ClassId qos_class, ClassId result_class, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                          Create&& create) {
    // The _with_qos forms match two names and the plain forms one. The array has two slots either
    // way, and a[1] is read only when with_qos is set.
    const Params params = with_qos ? Params{cls, method, {"topic", "qos"}, 2} : Params{cls, method, {"topic"}, 1};
    PyObject* a[2];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The topic must be exactly the method's topic class, so a ShapeTopic passed to
    // create_bytes_writer is refused before its payload is read as a PyBytesTopic.
    if (!expect_instance(a[0], topic_class)) return noted("topic");
    // The topic stays borrowed until return, so its payload stays readable while create runs
    // below.
    auto topic_access = SharedBorrow::take(a[0]);
    if (!topic_access) return noted("topic");
    // The QoS takes the type that cloned_inner returns for QosBinding and is value-initialised;
    // when with_qos is false, this default QoS is what the creation receives.
    decltype(cloned_inner(std::declval<const QosBinding&>())) qos{};
    if (with_qos) {
        if (!expect_instance(a[1], qos_class)) return noted("qos");
        // qos_access lives only inside this block. The QoS is copied under that borrow, so later
        // changes to the Python QoS object do not reach the new endpoint.
        auto qos_access = SharedBorrow::take(a[1]);
        if (!qos_access) return noted("qos");
        qos = cloned_inner(native<QosBinding>(a[1]));
    }
    // create receives the native topic and the moved QoS while the interpreter lock is still held;
    // a DDS error is raised, and a success is moved into the Entity binding.
    auto endpoint = create(native<TopicBinding>(a[0]).topic, std::move(qos));
    if (!endpoint) return raise_dds(endpoint.error());
    return wrap(result_class, Entity{std::move(*endpoint)});
}

template <class T, class TopicBinding, class Entity>
PyObject* create_writer(PyObject* self, const char* method, bool with_qos, ClassId topic_class, ClassId result_class,
                        PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // The lambda captures this publisher reference; it is called only inside create_endpoint,
    // before that call returns.
    const dcps::Publisher& publisher = native<PyPublisher>(self).publisher;
    return create_endpoint<T, TopicBinding, PyDataWriterQos, Entity>(
        self, "Publisher", method, with_qos, topic_class, ClassId::DataWriterQos, result_class, args, n, kw,
        [&](const dcps::Topic<T>& topic, qos::DataWriterQos qos) {
            return publisher.create_datawriter<T>(topic, std::move(qos));
        });
}

template <class T, class TopicBinding, class Entity>
PyObject* create_reader(PyObject* self, const char* method, bool with_qos, ClassId topic_class, ClassId result_class,
                        PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // The same frame as create_writer, with the subscriber, the DataReaderQos class and
    // create_datareader<T>.
    const dcps::Subscriber& subscriber = native<PySubscriber>(self).subscriber;
    return create_endpoint<T, TopicBinding, PyDataReaderQos, Entity>(
        self, "Subscriber", method, with_qos, topic_class, ClassId::DataReaderQos, result_class, args, n, kw,
        [&](const dcps::Topic<T>& topic, qos::DataReaderQos qos) {
            return subscriber.create_datareader<T>(topic, std::move(qos));
        });
}

// The four publisher entry points differ only in sample type, binding types, method name, topic
// and result classes, and whether a QoS argument is read.
PyObject* publisher_create_bytes_writer(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_writer<RawBytes, PyBytesTopic, PyBytesWriter>(self, "create_bytes_writer", false, ClassId::BytesTopic,
                                                                ClassId::BytesWriter, args, n, kw);
}

PyObject* publisher_create_shape_writer(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_writer<ShapeType, PyShapeTopic, PyShapeWriter>(
        self, "create_shape_writer", false, ClassId::ShapeTopic, ClassId::ShapeWriter, args, n, kw);
}

PyObject* publisher_create_bytes_writer_with_qos(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_writer<RawBytes, PyBytesTopic, PyBytesWriter>(self, "create_bytes_writer_with_qos", true,
                                                                ClassId::BytesTopic, ClassId::BytesWriter, args, n, kw);
}

PyObject* publisher_create_shape_writer_with_qos(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_writer<ShapeType, PyShapeTopic, PyShapeWriter>(
        self, "create_shape_writer_with_qos", true, ClassId::ShapeTopic, ClassId::ShapeWriter, args, n, kw);
}

// The four subscriber entry points mirror the publisher ones, producing BytesReader or ShapeReader
// objects.
PyObject* subscriber_create_bytes_reader(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_reader<RawBytes, PyBytesTopic, PyBytesReader>(self, "create_bytes_reader", false, ClassId::BytesTopic,
                                                                ClassId::BytesReader, args, n, kw);
}

PyObject* subscriber_create_shape_reader(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_reader<ShapeType, PyShapeTopic, PyShapeReader>(
        self, "create_shape_reader", false, ClassId::ShapeTopic, ClassId::ShapeReader, args, n, kw);
}

PyObject* subscriber_create_bytes_reader_with_qos(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_reader<RawBytes, PyBytesTopic, PyBytesReader>(self, "create_bytes_reader_with_qos", true,
                                                                ClassId::BytesTopic, ClassId::BytesReader, args, n, kw);
}

PyObject* subscriber_create_shape_reader_with_qos(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return create_reader<ShapeType, PyShapeTopic, PyShapeReader>(
        self, "create_shape_reader_with_qos", true, ClassId::ShapeTopic, ClassId::ShapeReader, args, n, kw);
}

PyMethodDef PUBLISHER_METHODS[] = {
    KALDRIN_METHOD("create_bytes_writer", publisher_create_bytes_writer, "create_bytes_writer($self, topic)\n--\n\n"),
    KALDRIN_METHOD("create_shape_writer", publisher_create_shape_writer, "create_shape_writer($self, topic)\n--\n\n"),
    KALDRIN_METHOD("create_bytes_writer_with_qos", publisher_create_bytes_writer_with_qos,
                   "create_bytes_writer_with_qos($self, topic, qos)\n--\n\n"
                   "§6.2 — explicit QoS selection. Spec: DDS 1.4 §2.2.2.4.1.5."),
    KALDRIN_METHOD("create_shape_writer_with_qos", publisher_create_shape_writer_with_qos,
                   "create_shape_writer_with_qos($self, topic, qos)\n--\n\n"
                   "§6.2 — explicit QoS selection for ShapeType topics."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef SUBSCRIBER_METHODS[] = {
    KALDRIN_METHOD("create_bytes_reader", subscriber_create_bytes_reader, "create_bytes_reader($self, topic)\n--\n\n"),
    KALDRIN_METHOD("create_shape_reader", subscriber_create_shape_reader, "create_shape_reader($self, topic)\n--\n\n"),
    KALDRIN_METHOD("create_bytes_reader_with_qos", subscriber_create_bytes_reader_with_qos,
                   "create_bytes_reader_with_qos($self, topic, qos)\n--\n\n"
                   "§6.2 — explicit QoS selection. Spec: DDS 1.4 §2.2.2.5.1.5."),
    KALDRIN_METHOD("create_shape_reader_with_qos", subscriber_create_shape_reader_with_qos,
                   "create_shape_reader_with_qos($self, topic, qos)\n--\n\n"
                   "§6.2 — explicit QoS selection for ShapeType topics."),
    {nullptr, nullptr, 0, nullptr},
};

// ===========================================================================
// Writers

// The shared part of both writer classes: a reference to the writer record
// (DataWriterBase) that a call may keep while the interpreter lock is
// released.
template <class Binding>
std::shared_ptr<dcps::DataWriterBase> writer_base(PyObject* self) {
    // Returns a shared_ptr copy converted to the DataWriterBase type, so the writer record stays
    // alive for the call even while the interpreter lock is released.
    return native<Binding>(self).writer;
}

PyObject* bytes_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // This Params is a static constexpr, built once, whereas the other methods build theirs on
    // each call.
    static constexpr Params PARAMS{"BytesWriter", "write", {"data"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    RawBytes sample;
    // to_bytes_payload fills sample.value from the argument; a failure is tagged with `data`.
    if (!to_bytes_payload(a[0], sample.value)) return noted("data");
    // The writer pointer is copied into a local, so the writer outlives any change to the binding
    // while write runs without the lock.
    std::shared_ptr<dcps::DataWriter<RawBytes>> writer = native<PyBytesWriter>(self).writer;
    // blocking_call hands write a WaitCheck to consult while it waits. An empty outer result
    // returns nullptr at once, while a present result holding a DDS error is raised with
    // raise_dds. The sample is captured by reference and stays in this frame.
    auto result = blocking_call([&](const foundation::WaitCheck& check) { return writer->write(sample, check); });
    if (!result) return nullptr;
    if (!*result) return raise_dds(result->error());
    return none();
}

// Shared access to a Shape argument, kept while the call uses it; nullopt
// with the exception (noted with `shape`) set.
std::optional<SharedBorrow> shape_argument(PyObject* value) {
    // The shape must be exactly a Shape. Both failure paths tag the error with `shape`, and an
    // empty optional goes back.
    if (!expect_instance(value, ClassId::Shape)) {
        noted("shape");
        return std::nullopt;
    }
    auto borrow = SharedBorrow::take(value);
    if (!borrow) noted("shape");
    return borrow;
}

// The frame of the ShapeWriter methods that take a shape: argument
// matching, shared access to the writer and to the shape, a copy of the
// sample, then `op` with the interpreter lock released.
template <class Op>
PyObject* with_shape(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t n, PyObject* kw, Op&& op) {
    // The writer and the shape are both borrowed before the shape is read, and both borrows last
    // until op has returned.
    const Params params{"ShapeWriter", method, {"shape"}, 1};
    PyObject* a[1];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    auto shape_access = shape_argument(a[0]);
    if (!shape_access) return nullptr;
    // to_sample gives a local ShapeType copy. That lets register_instance and the lifecycle
    // operations clear x, y and shapesize without changing the Python Shape.
    ShapeType sample = native<PyShape>(a[0]).to_sample();
    // The writer pointer copy keeps *writer valid for the whole of op, including the parts run
    // with the interpreter lock released.
    std::shared_ptr<dcps::DataWriter<ShapeType>> writer = native<PyShapeWriter>(self).writer;
    return op(*writer, sample);
}

PyObject* shape_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return with_shape(self, "write", args, n, kw, [](dcps::DataWriter<ShapeType>& writer, const ShapeType& sample) {
        auto result = blocking_call([&](const foundation::WaitCheck& check) { return writer.write(sample, check); });
        // The explicit cast gives the lambda one deduced return type, PyObject*, across all three
        // return statements.
        if (!result) return static_cast<PyObject*>(nullptr);
        if (!*result) return raise_dds(result->error());
        return none();
    });
}

PyObject* shape_writer_register_instance(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return with_shape(self, "register_instance", args, n, kw,
                      [](dcps::DataWriter<ShapeType>& writer, ShapeType& sample) {
                          // Only the colour is used.
                          sample.x = sample.y = sample.shapesize = 0;
                          dcps::InstanceHandle handle;
                          {
                              // register_instance runs with the lock released but without a
                              // WaitCheck, so it is not routed through blocking_call. The handle
                              // it gives is returned as a Python int.
                              AllowThreads released;
                              handle = writer.register_instance(sample);
                          }
                          return handle_to_py(handle);
                      });
}

// Dispose and unregister: the handle is the one the writer's tracker holds
// for the colour's key hash (0 when none, which the operation refuses).
template <auto Op>
PyObject* shape_writer_lifecycle(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t n,
                                 PyObject* kw) {
    // Op is the DataWriter<ShapeType> member to call, so dispose and unregister_instance share
    // this body; each receives the sample, the looked-up handle and the WaitCheck.
    return with_shape(self, method, args, n, kw, [](dcps::DataWriter<ShapeType>& writer, ShapeType& sample) {
        sample.x = sample.y = sample.shapesize = 0;
        // It may wait for room like a write (a full KEEP_ALL history).
        auto result = blocking_call([&](const foundation::WaitCheck& check) {
            // The key hash is built from the colour alone, and the lookup sits inside the
            // callable, so it happens when the operation runs rather than before blocking_call
            // starts.
            const auto key = dcps::DataWriterBase::keyhash_and_holder(sample.color);
            const dcps::InstanceHandle handle = writer.instances().lookup(key.hash).value_or(0);
            // Pointer-to-member call. The handle is 0 for a colour the tracker does not hold, and
            // the operation's own error result then reaches raise_dds.
            return (writer.*Op)(sample, handle, check);
        });
        if (!result) return static_cast<PyObject*>(nullptr);
        if (!*result) return raise_dds(result->error());
        return none();
    });
}

PyObject* shape_writer_dispose(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return shape_writer_lifecycle<&dcps::DataWriter<ShapeType>::dispose>(self, "dispose", args, n, kw);
}

PyObject* shape_writer_unregister_instance(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return shape_writer_lifecycle<&dcps::DataWriter<ShapeType>::unregister_instance>(self, "unregister_instance", args,
                                                                                     n, kw);
}

template <class Binding>
PyObject* writer_wait_for_matched_subscription(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n,
                                               PyObject* kw) {
    // min_count is read as an unsigned 64-bit count. timeout_secs goes through to_seconds, then
    // timeout_from_secs, which may refuse the value itself.
    const Params params{cls, "wait_for_matched_subscription", {"min_count", "timeout_secs"}, 2};
    PyObject* a[2];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::uint64_t min_count;
    double secs;
    if (!to_u64(a[0], min_count)) return noted("min_count");
    if (!to_seconds(a[1], secs)) return noted("timeout_secs");
    foundation::Duration timeout;
    // This failure is not tagged with noted; timeout_from_secs has already set its own exception.
    if (!timeout_from_secs(secs, timeout)) return nullptr;
    std::shared_ptr<dcps::DataWriterBase> writer = writer_base<Binding>(self);
    // The wait runs through blocking_call with the writer seen as DataWriterBase. It returns None
    // once the wait succeeds, and raises the DDS error from the inner result otherwise.
    auto result = blocking_call([&](const foundation::WaitCheck& check) {
        return writer->wait_for_matched_subscription(min_count, timeout, check);
    });
    if (!result) return nullptr;
    if (!*result) return raise_dds(result->error());
    return none();
}

PyObject* bytes_writer_wait_for_matched_subscription(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                                     PyObject* kw) {
    return writer_wait_for_matched_subscription<PyBytesWriter>(self, "BytesWriter", args, n, kw);
}

PyObject* shape_writer_wait_for_matched_subscription(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                                     PyObject* kw) {
    return writer_wait_for_matched_subscription<PyShapeWriter>(self, "ShapeWriter", args, n, kw);
}

// Sends the liveliness HEARTBEATs with the interpreter lock released.
template <class Binding>
PyObject* writer_assert_liveliness(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw) {
    if (!no_arguments(cls, "assert_liveliness", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::shared_ptr<dcps::DataWriterBase> writer = writer_base<Binding>(self);
    // result is declared outside the block so it outlives AllowThreads. raise_dds is reached only
    // after the closing brace, once the interpreter lock is held again.
    dcps::DdsResult<void> result;
    {
        AllowThreads released;
        result = writer->assert_liveliness();
    }
    if (!result) return raise_dds(result.error());
    return none();
}

PyObject* bytes_writer_assert_liveliness(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return writer_assert_liveliness<PyBytesWriter>(self, "BytesWriter", args, n, kw);
}

PyObject* shape_writer_assert_liveliness(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return writer_assert_liveliness<PyShapeWriter>(self, "ShapeWriter", args, n, kw);
}

// The count and status polls keep the interpreter lock; a listener they
// dispatch to runs on this thread.
template <class Poll>
PyObject* bytes_writer_poll(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                            Poll&& poll) {
    if (!no_arguments("BytesWriter", method, args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // poll receives the writer as a DataWriterBase reference, so these lambdas reach only
    // base-class counters and statuses.
    return poll(*native<PyBytesWriter>(self).writer);
}

PyObject* bytes_writer_matched_subscription_count(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return bytes_writer_poll(self, "matched_subscription_count", args, n, kw, [](dcps::DataWriterBase& w) {
        // The current count of matched subscriptions is returned as a plain int, not a status
        // tuple.
        return PyLong_FromUnsignedLongLong(w.matched_subscription_count());
    });
}

PyObject* bytes_writer_publication_matched_status(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return bytes_writer_poll(self, "publication_matched_status", args, n, kw, [](dcps::DataWriterBase& w) {
        // The whole tuple is derived from the current count: 3 matched subscriptions give (3, 0,
        // 3, 0, 0).
        return matched_status_tuple(w.matched_subscription_count());
    });
}

PyObject* bytes_writer_liveliness_lost_status(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return bytes_writer_poll(self, "liveliness_lost_status", args, n, kw, [](dcps::DataWriterBase& w) {
        // The liveliness-lost count fills the first slot of a (count, 0) tuple, truncated to its
        // low 32 bits as in status_count.
        return count_status_tuple(w.get_liveliness_lost_status());
    });
}

PyObject* bytes_writer_offered_deadline_missed_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                                      PyObject* kw) {
    return bytes_writer_poll(self, "offered_deadline_missed_status", args, n, kw, [](dcps::DataWriterBase& w) {
        return count_status_tuple(w.get_offered_deadline_missed_status());
    });
}

// set_listener of the writer and reader classes: the listener must be an
// instance of the endpoint's listener class.
template <class Binding, class Bridge, auto Endpoint>
PyObject* endpoint_set_listener(PyObject* self, const char* cls, ClassId listener_class, PyObject* const* args,
                                Py_ssize_t n, PyObject* kw) {
    // Both arguments are required: the listener object and a 32-bit mask. Any failure ends the
    // call before the endpoint is touched.
    const Params params{cls, "set_listener", {"listener", "mask"}, 2};
    PyObject* a[2];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The listener must be exactly the endpoint's listener class, so a reader listener is refused
    // for a writer and the reverse.
    if (!expect_instance(a[0], listener_class)) return noted("listener");
    auto listener_access = SharedBorrow::take(a[0]);
    if (!listener_access) return noted("listener");
    std::uint32_t mask;
    if (!to_u32(a[1], mask)) return noted("mask");
    // from_pyclass builds a bridge around the listener object; a null result returns with its
    // exception already set.
    auto bridge = Bridge::from_pyclass(a[0]);
    if (!bridge) return nullptr;
    Binding& binding = native<Binding>(self);
    (binding.*Endpoint)->set_listener(bridge, dcps::StatusMask{mask});
    std::shared_ptr<Bridge> previous = std::exchange(binding.bridge, std::move(bridge));
    return none();  // the previous bridge's callables are released here
}

// clear_listener of the writer and reader classes: it empties the listener slot.
template <class Binding, auto Endpoint>
PyObject* endpoint_clear_listener(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments(cls, "clear_listener", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    Binding& binding = native<Binding>(self);
    (binding.*Endpoint)->set_listener(nullptr, dcps::StatusMask{0});
    auto previous = std::move(binding.bridge);
    return none();
}

// The collector's view of a writer or reader object: the callables of the
// listener bridge it installed.
template <class Binding>
int endpoint_traverse(PyObject* self, visitproc visit, void* arg) {
    // The object's type is visited as well, as instances of a heap type must report their type to
    // the collector. A binding without a bridge has no further references to report.
    Py_VISIT(Py_TYPE(self));
    const Binding& binding = native<Binding>(self);
    return binding.bridge ? binding.bridge->visit_callables(visit, arg) : 0;
}

// Clearing a writer or reader object (to break a cycle through its
// listener) takes the listener off its endpoint, as clear_listener does; the
// endpoint stays usable. A dispatch running meanwhile on a thread without
// the interpreter lock holds its own reference to the bridge, so nothing it
// calls is freed under it.
template <class Binding, auto Endpoint>
int endpoint_clear(PyObject* self) {
    // The interpreter lock is held for the body. With no bridge there is nothing to detach, and 0
    // is the success value the collector expects; the endpoint pointer is checked before
    // set_listener is called on it.
    GilHeld held;
    Binding& binding = native<Binding>(self);
    if (!binding.bridge) return 0;
    if (binding.*Endpoint) (binding.*Endpoint)->set_listener(nullptr, dcps::StatusMask{0});
    auto previous = std::move(binding.bridge);
    return 0;  // the callables are released here
}

template <class Binding>
PyObject* writer_set_listener(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // This wires the writer bridge type, the DataWriterListener class and the binding's writer
    // member into the shared set_listener frame.
    return endpoint_set_listener<Binding, PyDataWriterListenerBridge, &Binding::writer>(
        self, cls, ClassId::DataWriterListener, args, n, kw);
}

template <class Binding>
PyObject* writer_clear_listener(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // The writer member pointer selects which endpoint clear_listener detaches.
    return endpoint_clear_listener<Binding, &Binding::writer>(self, cls, args, n, kw);
}

PyObject* bytes_writer_set_listener(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return writer_set_listener<PyBytesWriter>(self, "BytesWriter", args, n, kw);
}

PyObject* shape_writer_set_listener(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return writer_set_listener<PyShapeWriter>(self, "ShapeWriter", args, n, kw);
}

PyObject* bytes_writer_clear_listener(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return writer_clear_listener<PyBytesWriter>(self, "BytesWriter", args, n, kw);
}

PyObject* shape_writer_clear_listener(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return writer_clear_listener<PyShapeWriter>(self, "ShapeWriter", args, n, kw);
}

// BytesWriter offers the count and status polls that ShapeWriter lacks, while ShapeWriter alone
// has the instance lifecycle methods.
PyMethodDef BYTES_WRITER_METHODS[] = {
    KALDRIN_METHOD("write", bytes_writer_write,
                   "write($self, data)\n--\n\nWrites bytes as a sample. The GIL is released during the send."),
    KALDRIN_METHOD("wait_for_matched_subscription", bytes_writer_wait_for_matched_subscription,
                   "wait_for_matched_subscription($self, min_count, timeout_secs)\n--\n\n"),
    KALDRIN_METHOD("matched_subscription_count", bytes_writer_matched_subscription_count,
                   "matched_subscription_count($self)\n--\n\n"),
    KALDRIN_METHOD("publication_matched_status", bytes_writer_publication_matched_status,
                   "publication_matched_status($self)\n--\n\n"
                   "`get_publication_matched_status` — (current_count, 0, current, 0, last=0)."),
    KALDRIN_METHOD("liveliness_lost_status", bytes_writer_liveliness_lost_status,
                   "liveliness_lost_status($self)\n--\n\n`get_liveliness_lost_status` — (count, 0)."),
    KALDRIN_METHOD("offered_deadline_missed_status", bytes_writer_offered_deadline_missed_status,
                   "offered_deadline_missed_status($self)\n--\n\n`get_offered_deadline_missed_status` — (count, 0)."),
    KALDRIN_METHOD("set_listener", bytes_writer_set_listener,
                   "set_listener($self, listener, mask)\n--\n\n"
                   "§6.5 — attach a listener; `mask` selects the status kinds that reach it."),
    KALDRIN_METHOD("clear_listener", bytes_writer_clear_listener,
                   "clear_listener($self)\n--\n\n§6.5 — clear the listener slot (Spec §2.2.2.4.2.x)."),
    KALDRIN_METHOD("assert_liveliness", bytes_writer_assert_liveliness,
                   "assert_liveliness($self)\n--\n\n"
                   "Asserts this writer's liveliness (manual kinds: a liveliness heartbeat to its readers)."),
    {nullptr, nullptr, 0, nullptr},
};

// Each docstring below is kept as one literal.
// clang-format off
PyMethodDef SHAPE_WRITER_METHODS[] = {
    KALDRIN_METHOD("write", shape_writer_write, "write($self, shape)\n--\n\n"),
    KALDRIN_METHOD("register_instance", shape_writer_register_instance,
                   "register_instance($self, shape)\n--\n\n"
                   "Spec §2.2.2.4.2.5 `register_instance`. Returns an\ninstance handle that can later be used for dispose/unregister."),
    KALDRIN_METHOD("dispose", shape_writer_dispose,
                   "dispose($self, shape)\n--\n\n"
                   "Spec §2.2.2.4.2.10 `dispose`. Sends a wire-lifecycle\nmarker — readers see the instance as `NotAliveDisposed`."),
    KALDRIN_METHOD("unregister_instance", shape_writer_unregister_instance,
                   "unregister_instance($self, shape)\n--\n\n"
                   "Spec §2.2.2.4.2.7 `unregister_instance`. With\nWriterDataLifecycle.autodispose=true (default), implicitly also\ndisposes."),
    KALDRIN_METHOD("wait_for_matched_subscription", shape_writer_wait_for_matched_subscription,
                   "wait_for_matched_subscription($self, min_count, timeout_secs)\n--\n\n"),
    KALDRIN_METHOD("set_listener", shape_writer_set_listener,
                   "set_listener($self, listener, mask)\n--\n\n§6.5 — attach a listener with all status kinds."),
    KALDRIN_METHOD("clear_listener", shape_writer_clear_listener, "clear_listener($self)\n--\n\n"),
    KALDRIN_METHOD("assert_liveliness", shape_writer_assert_liveliness,
                   "assert_liveliness($self)\n--\n\nAsserts this writer's liveliness (manual kinds: a liveliness heartbeat to its readers)."),
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// ===========================================================================
// Readers

PyObject* bytes_list(std::vector<RawBytes> samples) {
    // Each payload is copied into a new bytes object of exactly its size; an empty payload gives
    // b"".
    return list_of(samples, [](const RawBytes& s) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.value.data()),
                                         static_cast<Py_ssize_t>(s.value.size()));
    });
}

PyObject* shape_list(std::vector<ShapeType> samples) {
    // Each sample is moved into a new Shape object. The vector was taken by value, so only this
    // function's copy is emptied.
    return list_of(samples, [](ShapeType& s) { return wrap(ClassId::Shape, PyShape::from_sample(std::move(s))); });
}

// ToList is a function pointer fixed at compile time, so the bytes and shape readers share this
// body and differ only in how samples become Python objects.
template <class Binding, class T, PyObject* (*ToList)(std::vector<T>)>
PyObject* reader_take(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments(cls, "take", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The reader pointer is copied so it stays alive while take runs without the interpreter lock;
    // samples is declared outside the block to carry the result out of it.
    std::shared_ptr<dcps::DataReader<T>> reader = native<Binding>(self).reader;
    dcps::DdsResult<std::vector<T>> samples;
    {
        AllowThreads released;
        samples = reader->take();
    }
    if (!samples) return raise_dds(samples.error());
    // The DDS error check and the list building run only after the lock is held again, since both
    // create Python objects.
    return ToList(std::move(*samples));
}

PyObject* bytes_reader_take(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_take<PyBytesReader, RawBytes, bytes_list>(self, "BytesReader", args, n, kw);
}

PyObject* shape_reader_take(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_take<PyShapeReader, ShapeType, shape_list>(self, "ShapeReader", args, n, kw);
}

template <class Binding>
PyObject* reader_wait_for_data(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // One required timeout in seconds. Conversion errors are tagged with timeout_secs; a refused
    // duration keeps the exception timeout_from_secs set.
    const Params params{cls, "wait_for_data", {"timeout_secs"}, 1};
    PyObject* a[1];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    double secs;
    if (!to_seconds(a[0], secs)) return noted("timeout_secs");
    foundation::Duration timeout;
    if (!timeout_from_secs(secs, timeout)) return nullptr;
    // The reader is held as DataReaderBase, so this body needs only the binding type, not the
    // sample type.
    std::shared_ptr<dcps::DataReaderBase> reader = native<Binding>(self).reader;
    auto result =
        blocking_call([&](const foundation::WaitCheck& check) { return reader->wait_for_data(timeout, check); });
    if (!result) return nullptr;
    if (!*result) return raise_dds(result->error());
    return none();
}

template <class Binding>
PyObject* reader_wait_for_matched_publication(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n,
                                              PyObject* kw) {
    // The reader counterpart of wait_for_matched_subscription: same argument order, conversions
    // and result handling, against matched publications.
    const Params params{cls, "wait_for_matched_publication", {"min_count", "timeout_secs"}, 2};
    PyObject* a[2];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    std::uint64_t min_count;
    double secs;
    if (!to_u64(a[0], min_count)) return noted("min_count");
    if (!to_seconds(a[1], secs)) return noted("timeout_secs");
    foundation::Duration timeout;
    if (!timeout_from_secs(secs, timeout)) return nullptr;
    std::shared_ptr<dcps::DataReaderBase> reader = native<Binding>(self).reader;
    auto result = blocking_call([&](const foundation::WaitCheck& check) {
        return reader->wait_for_matched_publication(min_count, timeout, check);
    });
    if (!result) return nullptr;
    if (!*result) return raise_dds(result->error());
    return none();
}

PyObject* bytes_reader_wait_for_data(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_wait_for_data<PyBytesReader>(self, "BytesReader", args, n, kw);
}

PyObject* shape_reader_wait_for_data(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_wait_for_data<PyShapeReader>(self, "ShapeReader", args, n, kw);
}

PyObject* bytes_reader_wait_for_matched_publication(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_wait_for_matched_publication<PyBytesReader>(self, "BytesReader", args, n, kw);
}

PyObject* shape_reader_wait_for_matched_publication(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_wait_for_matched_publication<PyShapeReader>(self, "ShapeReader", args, n, kw);
}

template <class Poll>
PyObject* bytes_reader_poll(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                            Poll&& poll) {
    if (!no_arguments("BytesReader", method, args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The reader is passed as a DataReaderBase reference, and the poll runs with the interpreter
    // lock held.
    return poll(*native<PyBytesReader>(self).reader);
}

PyObject* bytes_reader_matched_publication_count(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return bytes_reader_poll(self, "matched_publication_count", args, n, kw, [](dcps::DataReaderBase& r) {
        return PyLong_FromUnsignedLongLong(r.matched_publication_count());
    });
}

PyObject* bytes_reader_subscription_matched_status(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return bytes_reader_poll(self, "subscription_matched_status", args, n, kw, [](dcps::DataReaderBase& r) {
        // Built from the current publication count, so 2 matched publications give (2, 0, 2, 0,
        // 0).
        return matched_status_tuple(r.matched_publication_count());
    });
}

PyObject* bytes_reader_sample_lost_status(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return bytes_reader_poll(self, "sample_lost_status", args, n, kw,
                             [](dcps::DataReaderBase& r) { return count_status_tuple(r.sample_lost_status()); });
}

PyObject* bytes_reader_requested_deadline_missed_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                                        PyObject* kw) {
    return bytes_reader_poll(self, "requested_deadline_missed_status", args, n, kw, [](dcps::DataReaderBase& r) {
        return count_status_tuple(r.requested_deadline_missed_status());
    });
}

template <class Binding>
PyObject* reader_set_listener(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // The reader's set_listener frame, with the reader bridge type, the DataReaderListener class
    // and the binding's reader member.
    return endpoint_set_listener<Binding, PyDataReaderListenerBridge, &Binding::reader>(
        self, cls, ClassId::DataReaderListener, args, n, kw);
}

template <class Binding>
PyObject* reader_clear_listener(PyObject* self, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return endpoint_clear_listener<Binding, &Binding::reader>(self, cls, args, n, kw);
}

PyObject* bytes_reader_set_listener(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_set_listener<PyBytesReader>(self, "BytesReader", args, n, kw);
}

PyObject* shape_reader_set_listener(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_set_listener<PyShapeReader>(self, "ShapeReader", args, n, kw);
}

PyObject* bytes_reader_clear_listener(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_clear_listener<PyBytesReader>(self, "BytesReader", args, n, kw);
}

PyObject* shape_reader_clear_listener(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return reader_clear_listener<PyShapeReader>(self, "ShapeReader", args, n, kw);
}

PyMethodDef BYTES_READER_METHODS[] = {
    KALDRIN_METHOD("take", bytes_reader_take, "take($self)\n--\n\nTakes all available samples as `list[bytes]`."),
    KALDRIN_METHOD("wait_for_data", bytes_reader_wait_for_data, "wait_for_data($self, timeout_secs)\n--\n\n"),
    KALDRIN_METHOD("wait_for_matched_publication", bytes_reader_wait_for_matched_publication,
                   "wait_for_matched_publication($self, min_count, timeout_secs)\n--\n\n"),
    KALDRIN_METHOD("matched_publication_count", bytes_reader_matched_publication_count,
                   "matched_publication_count($self)\n--\n\n"),
    KALDRIN_METHOD("subscription_matched_status", bytes_reader_subscription_matched_status,
                   "subscription_matched_status($self)\n--\n\n"
                   "`get_subscription_matched_status` — (current_count, 0, current, 0, last=0)."),
    KALDRIN_METHOD("sample_lost_status", bytes_reader_sample_lost_status,
                   "sample_lost_status($self)\n--\n\n`get_sample_lost_status` — (count, 0)."),
    KALDRIN_METHOD("requested_deadline_missed_status", bytes_reader_requested_deadline_missed_status,
                   "requested_deadline_missed_status($self)\n--\n\n"
                   "`get_requested_deadline_missed_status` — (count, 0)."),
    KALDRIN_METHOD("set_listener", bytes_reader_set_listener,
                   "set_listener($self, listener, mask)\n--\n\n§6.5 — attach a listener with all status kinds."),
    KALDRIN_METHOD("clear_listener", bytes_reader_clear_listener,
                   "clear_listener($self)\n--\n\n§6.5 — clear the listener slot."),
    {nullptr, nullptr, 0, nullptr},
};

// ShapeReader exposes no count or status polls; those exist only on BytesReader.
PyMethodDef SHAPE_READER_METHODS[] = {
    KALDRIN_METHOD("take", shape_reader_take, "take($self)\n--\n\n"),
    KALDRIN_METHOD("wait_for_data", shape_reader_wait_for_data, "wait_for_data($self, timeout_secs)\n--\n\n"),
    KALDRIN_METHOD("wait_for_matched_publication", shape_reader_wait_for_matched_publication,
                   "wait_for_matched_publication($self, min_count, timeout_secs)\n--\n\n"),
    KALDRIN_METHOD("set_listener", shape_reader_set_listener,
                   "set_listener($self, listener, mask)\n--\n\n§6.5 — attach a listener with all status kinds."),
    KALDRIN_METHOD("clear_listener", shape_reader_clear_listener, "clear_listener($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef KALDRIN_METHOD

}  // namespace

// Each ClassDef lists the short name, the qualified name, the docstring, the method table, the
// get/set table, two slots left null here, the dealloc hook for its binding type, and the instance
// size.
const ClassDef DOMAIN_PARTICIPANT_FACTORY_CLASS{
    "DomainParticipantFactory",
    "kaldrin_py.DomainParticipantFactory",
    "Python wrapper around `DomainParticipantFactory`.",
    FACTORY_METHODS,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyFactory>,
    instance_size<PyFactory>(),
};

// The participant class is the only one here with both a method table and a get/set table.
const ClassDef DOMAIN_PARTICIPANT_CLASS{
    "DomainParticipant",
    "kaldrin_py.DomainParticipant",
    "",
    PARTICIPANT_METHODS,
    PARTICIPANT_GET_SETS,
    nullptr,
    nullptr,
    dealloc_instance<PyParticipant>,
    instance_size<PyParticipant>(),
};

// The topic classes have no methods, only the name and type_name getters.
const ClassDef BYTES_TOPIC_CLASS{
    "BytesTopic", "kaldrin_py.BytesTopic",        "",
    nullptr,      BYTES_TOPIC_GET_SETS,           nullptr,
    nullptr,      dealloc_instance<PyBytesTopic>, instance_size<PyBytesTopic>(),
};

const ClassDef SHAPE_TOPIC_CLASS{
    "ShapeTopic", "kaldrin_py.ShapeTopic",        "",
    nullptr,      SHAPE_TOPIC_GET_SETS,           nullptr,
    nullptr,      dealloc_instance<PyShapeTopic>, instance_size<PyShapeTopic>(),
};

// Publisher and Subscriber objects have only their create methods, and no collector hooks.
const ClassDef PUBLISHER_CLASS{
    "Publisher",
    "kaldrin_py.Publisher",
    "",
    PUBLISHER_METHODS,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyPublisher>,
    instance_size<PyPublisher>(),
};

const ClassDef SUBSCRIBER_CLASS{
    "Subscriber",
    "kaldrin_py.Subscriber",
    "",
    SUBSCRIBER_METHODS,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PySubscriber>,
    instance_size<PySubscriber>(),
};

// Writer and reader classes add the traverse and clear hooks for the collector. The clear hook is
// bound to the member pointer of the endpoint it detaches.
const ClassDef BYTES_WRITER_CLASS{
    "BytesWriter",
    "kaldrin_py.BytesWriter",
    "",
    BYTES_WRITER_METHODS,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyBytesWriter>,
    instance_size<PyBytesWriter>(),
    endpoint_traverse<PyBytesWriter>,
    endpoint_clear<PyBytesWriter, &PyBytesWriter::writer>,
};

// The reader classes bind the clear hook to the reader member, which is the one
// reader_clear_listener also detaches.
const ClassDef BYTES_READER_CLASS{
    "BytesReader",
    "kaldrin_py.BytesReader",
    "",
    BYTES_READER_METHODS,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyBytesReader>,
    instance_size<PyBytesReader>(),
    endpoint_traverse<PyBytesReader>,
    endpoint_clear<PyBytesReader, &PyBytesReader::reader>,
};

// ShapeWriter uses the same hooks as BytesWriter, instantiated for PyShapeWriter.
const ClassDef SHAPE_WRITER_CLASS{
    "ShapeWriter",
    "kaldrin_py.ShapeWriter",
    "",
    SHAPE_WRITER_METHODS,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyShapeWriter>,
    instance_size<PyShapeWriter>(),
    endpoint_traverse<PyShapeWriter>,
    endpoint_clear<PyShapeWriter, &PyShapeWriter::writer>,
};

// ShapeReader uses the same hooks as BytesReader, instantiated for PyShapeReader.
const ClassDef SHAPE_READER_CLASS{
    "ShapeReader",
    "kaldrin_py.ShapeReader",
    "",
    SHAPE_READER_METHODS,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyShapeReader>,
    instance_size<PyShapeReader>(),
    endpoint_traverse<PyShapeReader>,
    endpoint_clear<PyShapeReader, &PyShapeReader::reader>,
};

}  // namespace kaldrin::py
