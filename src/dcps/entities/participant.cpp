/*
 * Builds and runs a DomainParticipant over its shared ParticipantInner record. new_with_runtime
 * starts a runtime under a fresh GUID prefix and attaches the built-in subscriber's sinks and an
 * ignore filter to it before the record exists. new_offline builds the same record with a null
 * runtime. Both then fill the built-in type registry. Creating a publisher, subscriber or topic
 * records its handle in the record's lists or registry, and contains_entity searches them.
 * Discovered participants and topics are read from the runtime's caches and screened by the ignore
 * filter at call time.
 */
#include "dcps/entities/participant.hpp"

#include <algorithm>
#include <set>

#include "dcps/entities/builtin_subscriber.hpp"
#include "dcps/entities/participant_identity.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/services/builtin_topics.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"
#include "rtps/records/record_codecs.hpp"

namespace kaldrin::dcps {

namespace {

constexpr std::string_view TOPIC_NAME = "topic name";
constexpr std::string_view TOPIC_NAME_TOO_LONG = "topic name too long";
constexpr std::string_view TOPIC_REGISTRY_POISONED = "topic registry poisoned";
constexpr std::string_view TOPIC_REUSED_WITH_DIFFERENT_TYPE = "topic name reused with different type";

// The braces fill ParticipantInner positionally, so they must follow its field order exactly. The
// empty ones are topics, the four handle lists, listener and builtin_types. Reordering the
// struct's fields silently misassigns these.
std::shared_ptr<ParticipantInner> make_inner(std::int32_t domain_id, qos::DomainParticipantQos qos,
                                             std::shared_ptr<DcpsRuntime> runtime,
                                             std::shared_ptr<BuiltinSubscriber> builtin,
                                             std::shared_ptr<IgnoreFilter> filter) {
    // The participant's handle comes after its built-in subscriber's.
    return std::shared_ptr<ParticipantInner>(
        new ParticipantInner{foundation::Guarded<qos::DomainParticipantQos>(std::move(qos)),
                             EntityState::create(),
                             {},
                             std::move(runtime),
                             std::move(builtin),
                             std::move(filter),
                             {},
                             {},
                             {},
                             {},
                             {},
                             {},
                             domain_id});
}

// A poisoned lock reads as "not found", never as an error.
bool list_contains(foundation::Guarded<std::vector<InstanceHandle>>& list, InstanceHandle handle) {
    auto guard = list.lock();
    return guard && std::find((*guard)->begin(), (*guard)->end(), handle) != (*guard)->end();
}

}  // namespace

InstanceHandle discovered_topic_handle(std::string_view topic_name, std::string_view type_name) noexcept {
    // The handle depends only on the topic and type name. Every publication or subscription of one
    // pair therefore maps to the same handle, which get_discovered_topics relies on to count it
    // once.
    return handle_of_guid(builtin_topics::topic_key(topic_name, type_name));
}

DdsResult<DomainParticipant> DomainParticipant::new_with_runtime(std::int32_t domain_id, qos::DomainParticipantQos qos,
                                                                 RuntimeConfig config) {
    const rtps::GuidPrefix prefix = next_participant_guid_prefix();
    auto runtime = DcpsRuntime::start(domain_id, prefix, std::move(config));
    // On a failed start the runtime's error is passed on and nothing else is built.
    if (!runtime) return std::unexpected(runtime.error());
    auto builtin = BuiltinSubscriber::create();
    (*runtime)->attach_builtin_sinks(builtin->sinks());
    auto filter = std::make_shared<IgnoreFilter>();
    (*runtime)->attach_ignore_filter(filter);
    DomainParticipant participant(
        make_inner(domain_id, std::move(qos), *runtime, std::move(builtin), std::move(filter)));
    // Registration needs the finished record, since it writes into inner_->builtin_types.
    participant.register_builtin_types();
    return participant;
}

DomainParticipant DomainParticipant::new_offline(std::int32_t domain_id, qos::DomainParticipantQos qos) {
    auto builtin = BuiltinSubscriber::create();
    DomainParticipant participant(
        make_inner(domain_id, std::move(qos), nullptr, std::move(builtin), std::make_shared<IgnoreFilter>()));
    participant.register_builtin_types();
    return participant;
}

void DomainParticipant::register_builtin_types() const {
    auto types = types::dynamic::all_builtin_types();
    // A failed type construction or a poisoned lock leaves the registry empty without reporting
    // anything. insert_or_assign lets a repeated call overwrite entries.
    if (!types) return;
    auto guard = inner_->builtin_types.lock();
    if (!guard) return;
    for (auto& [name, type] : *types) (*guard)->insert_or_assign(name, type);
}

Publisher DomainParticipant::create_publisher(qos::PublisherQos qos) const {
    Publisher publisher(std::move(qos), inner_->runtime);
    // Links the child back to this record. The child shares this participant's runtime, which is
    // null offline.
    if (auto guard = publisher.inner()->participant.lock()) **guard = inner_;
    // If the list's lock is poisoned, the publisher is still returned but contains_entity will not
    // find it.
    if (auto guard = inner_->publishers.lock()) (*guard)->push_back(publisher.instance_handle());
    return publisher;
}

Subscriber DomainParticipant::create_subscriber(qos::SubscriberQos qos) const {
    Subscriber subscriber(std::move(qos), inner_->runtime);
    if (auto guard = subscriber.inner()->participant.lock()) **guard = inner_;
    if (auto guard = inner_->subscribers.lock()) (*guard)->push_back(subscriber.instance_handle());
    return subscriber;
}

template <class T>
DdsResult<Topic<T>> DomainParticipant::create_topic(std::string_view name) const {
    // The topic and type names travel in the discovery records, one CDR
    // string parameter each: a longer name could never be announced.
    static_assert(T::TYPE_NAME.size() <= rtps::records::MAX_CDR_STRING_PARAMETER_TEXT);
    if (name.empty()) return std::unexpected(DdsError::bad_parameter(TOPIC_NAME));
    // string_view::size counts octets, so a multi-byte UTF-8 name reaches the limit in fewer
    // characters.
    if (name.size() > rtps::records::MAX_CDR_STRING_PARAMETER_TEXT) {
        return std::unexpected(DdsError::bad_parameter(TOPIC_NAME_TOO_LONG));
    }
    auto guard = inner_->topics.lock();
    if (!guard) return std::unexpected(DdsError::precondition_not_met(TOPIC_REGISTRY_POISONED));
    auto& registry = **guard;
    // Example: create_topic<RawBytes>("Chat") twice yields two Topic handles sharing one
    // TopicInner and one entity handle. A later create_topic<ShapeType>("Chat") fails with
    // InconsistentPolicy.
    if (auto it = registry.find(name); it != registry.end()) {
        if (it->second->type_name != T::TYPE_NAME) {
            return std::unexpected(DdsError::inconsistent_policy(TOPIC_REUSED_WITH_DIFFERENT_TYPE));
        }
        return Topic<T>(it->second, inner_);
    }
    auto topic =
        std::make_shared<TopicInner>(TopicInner{std::string(name), std::string(T::TYPE_NAME), EntityState::create()});
    // The registry lock is held from the find through this insert, so two concurrent calls for one
    // name cannot both create a record.
    registry.emplace(topic->name, topic);
    return Topic<T>(std::move(topic), inner_);
}

std::uint64_t DomainParticipant::topics_len() const {
    auto guard = inner_->topics.lock();
    return guard ? (*guard)->size() : 0;
}

bool DomainParticipant::contains_entity(InstanceHandle handle) const {
    if (handle == inner_->entity->handle) return true;
    // The topics guard ends with this block, so the four list locks below are taken one at a time,
    // never while holding the topics lock.
    if (auto guard = inner_->topics.lock()) {
        for (const auto& [name, topic] : **guard) {
            if (topic->entity->handle == handle) return true;
        }
    }
    return list_contains(inner_->publishers, handle) || list_contains(inner_->subscribers, handle) ||
           list_contains(inner_->writers, handle) || list_contains(inner_->readers, handle);
}

std::vector<InstanceHandle> DomainParticipant::get_discovered_participants() const {
    std::vector<InstanceHandle> out;
    if (!inner_->runtime) return out;
    for (const auto& p : inner_->runtime->discovered_participants()) {
        const InstanceHandle h = handle_of_guid(p.data.participant_guid);
        // The filter is checked on each call, so ignoring a participant hides it from every later
        // call.
        if (!inner_->ignore_filter->is_participant_ignored(h)) out.push_back(h);
    }
    return out;
}

std::vector<InstanceHandle> DomainParticipant::get_discovered_topics() const {
    // The set both deduplicates and sorts. A topic seen through several writers and readers yields
    // one handle, in ascending order.
    std::set<InstanceHandle> handles;
    if (!inner_->runtime) return {};
    {
        // The SEDP lock is confined to this block and released before the result vector is built.
        // A poisoned lock yields an empty result.
        auto guard = inner_->runtime->sedp->lock();
        if (!guard) return {};
        const auto& cache = (*guard)->cache();
        auto add = [&](const std::string& topic, const std::string& type) {
            const InstanceHandle h = discovered_topic_handle(topic, type);
            if (!inner_->ignore_filter->is_topic_ignored(h)) handles.insert(h);
        };
        for (const auto& [guid, entry] : cache.publications()) add(entry.data.topic_name, entry.data.type_name);
        for (const auto& [guid, entry] : cache.subscriptions()) add(entry.data.topic_name, entry.data.type_name);
    }
    return std::vector<InstanceHandle>(handles.begin(), handles.end());
}

// The template body lives in this file, so RawBytes and ShapeType are the only sample types
// create_topic can be called with from elsewhere.
template DdsResult<Topic<RawBytes>> DomainParticipant::create_topic<RawBytes>(std::string_view) const;
template DdsResult<Topic<ShapeType>> DomainParticipant::create_topic<ShapeType>(std::string_view) const;

}  // namespace kaldrin::dcps
