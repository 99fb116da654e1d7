#pragma once
// DomainParticipant: the application's membership in one DDS domain.
//
//   auto p = DomainParticipantFactory::instance().create_participant(0, {});   // live
//   DomainParticipant off = DomainParticipantFactory::instance().create_participant_offline(0, {});
//   auto topic = p->create_topic<RawBytes>("Chat");
//   Publisher pub = p->create_publisher({});
//   p->ignore_participant(h);  p->get_discovered_topics();  p->contains_entity(h);
//
// A handle on a shared record (ParticipantInner); copies share it. A live
// participant owns its runtime (started by new_with_runtime); an offline one
// has none, opens no socket and starts no thread. Every participant has its
// built-in subscriber, its ignore filter (shared with the runtime), its topic
// registry and the lists of the handles of everything created under it.
// Nothing is ever removed: the factory keeps every participant for the life
// of the process.
//
// Each lock below guards one field and is never held while another of this
// record is taken.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dcps/entities/entity_state.hpp"
#include "dcps/entities/publisher.hpp"
#include "dcps/entities/subscriber.hpp"
#include "dcps/entities/topic.hpp"
#include "dcps/error.hpp"
#include "dcps/runtime/ignore_filter.hpp"
#include "dcps/runtime_config.hpp"
#include "dcps/services/listener_dispatch.hpp"
#include "foundation/guarded.hpp"
#include "qos/entity_qos.hpp"
#include "types/dynamic.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;
class BuiltinSubscriber;

struct ParticipantInner {
    foundation::Guarded<qos::DomainParticipantQos> qos;
    const std::shared_ptr<EntityState> entity;
    // Topic registry: one record per name.
    foundation::Guarded<std::map<std::string, std::shared_ptr<TopicInner>, std::less<>>> topics;
    // None for an offline participant.
    const std::shared_ptr<DcpsRuntime> runtime;
    const std::shared_ptr<BuiltinSubscriber> builtin_subscriber;
    const std::shared_ptr<IgnoreFilter> ignore_filter;
    foundation::Guarded<std::vector<InstanceHandle>> publishers;
    foundation::Guarded<std::vector<InstanceHandle>> subscribers;
    foundation::Guarded<std::vector<InstanceHandle>> writers;
    foundation::Guarded<std::vector<InstanceHandle>> readers;
    // The last slot of every writer and reader listener chain; empty unless set.
    foundation::Guarded<ListenerSlot<DomainParticipantListener>> listener;
    // The built-in dynamic types by name ("DDS::String", ...).
    foundation::Guarded<std::map<std::string, types::dynamic::DynamicType, std::less<>>> builtin_types;
    const std::int32_t domain_id;
};

class DomainParticipant {
public:
    explicit DomainParticipant(std::shared_ptr<ParticipantInner> inner) : inner_(std::move(inner)) {}

    // A live participant: a new GUID prefix, the runtime started with
    // `config`, the built-in subscriber's sinks and the ignore filter handed
    // to the runtime. Errors: those of the runtime's start, unchanged.
    static DdsResult<DomainParticipant> new_with_runtime(std::int32_t domain_id, qos::DomainParticipantQos qos,
                                                         RuntimeConfig config);
    // An offline participant: no runtime, no prefix. Cannot fail.
    static DomainParticipant new_offline(std::int32_t domain_id, qos::DomainParticipantQos qos);

    // Fills the built-in type registry with the four built-in dynamic types.
    void register_builtin_types() const;

    Publisher create_publisher(qos::PublisherQos qos) const;
    Subscriber create_subscriber(qos::SubscriberQos qos) const;

    // The topic named `name` of sample type T (RawBytes or ShapeType): the
    // registry's record when the name exists with T's type name, else a new
    // one. Errors: BadParameter "topic name" (empty name), BadParameter
    // "topic name too long" (more octets than the discovery records can
    // carry, rtps::records::MAX_CDR_STRING_PARAMETER_TEXT), PreconditionNotMet
    // "topic registry poisoned", InconsistentPolicy "topic name reused with
    // different type".
    template <class T>
    DdsResult<Topic<T>> create_topic(std::string_view name) const;

    // Topics in the registry (0 when its lock is poisoned).
    std::uint64_t topics_len() const;

    // Add the handle to the ignore filter's set; never fail.
    void ignore_participant(InstanceHandle handle) const { inner_->ignore_filter->ignore_participant(handle); }
    void ignore_topic(InstanceHandle handle) const { inner_->ignore_filter->ignore_topic(handle); }
    void ignore_publication(InstanceHandle handle) const { inner_->ignore_filter->ignore_publication(handle); }
    void ignore_subscription(InstanceHandle handle) const { inner_->ignore_filter->ignore_subscription(handle); }

    // Whether the handle is this participant's or that of a topic, publisher,
    // subscriber, writer or reader created under it. The built-in subscriber
    // and its entities are not searched.
    bool contains_entity(InstanceHandle handle) const;

    // Handles of the participants in the runtime's SPDP cache (hash of their
    // GUID), ignored ones left out, in ascending prefix order; empty offline.
    std::vector<InstanceHandle> get_discovered_participants() const;
    // Topic handles of the discovered publications and subscriptions (topic
    // name and type name), ignored ones left out, ascending, each once; empty
    // offline.
    std::vector<InstanceHandle> get_discovered_topics() const;

    InstanceHandle instance_handle() const noexcept { return inner_->entity->handle; }
    std::int32_t domain_id() const noexcept { return inner_->domain_id; }
    const std::shared_ptr<DcpsRuntime>& runtime() const noexcept { return inner_->runtime; }
    const std::shared_ptr<IgnoreFilter>& ignore_filter() const noexcept { return inner_->ignore_filter; }
    const std::shared_ptr<BuiltinSubscriber>& builtin_subscriber() const noexcept { return inner_->builtin_subscriber; }
    const std::shared_ptr<ParticipantInner>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<ParticipantInner> inner_;
};

// The handle of a topic as discovery names it: FNV-1a 64 of the topic key of
// (topic name, type name), 0 mapped to 1.
InstanceHandle discovered_topic_handle(std::string_view topic_name, std::string_view type_name) noexcept;

}  // namespace kaldrin::dcps
