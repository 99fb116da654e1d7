#pragma once
// Publisher: groups the data writers an application creates under one
// participant.
//
//   Publisher pub = participant.create_publisher(qos::PublisherQos{});
//   auto writer = pub.create_datawriter(topic, qos::DataWriterQos{});   // DdsResult<shared_ptr<DataWriter<T>>>
//
// A handle on a shared record; copies share it. The publisher refers to its
// participant weakly and records the handle of every writer it creates, in
// creation order (and in the participant's writer list).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dcps/entities/entity_state.hpp"
#include "dcps/entities/topic.hpp"
#include "dcps/error.hpp"
#include "dcps/services/listener_dispatch.hpp"
#include "foundation/guarded.hpp"
#include "qos/entity_qos.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;
struct ParticipantInner;
template <class T>
class DataWriter;

struct PublisherInner {
    const std::shared_ptr<EntityState> entity;
    // Kept; writer creation takes partitions and group data from the
    // writer's own QoS.
    foundation::Guarded<qos::PublisherQos> qos;
    // The participant's runtime; none offline.
    const std::shared_ptr<DcpsRuntime> runtime;
    // The second slot of its writers' listener chains; empty unless set.
    foundation::Guarded<ListenerSlot<PublisherListener>> listener;
    // Set right after creation by the participant.
    foundation::Guarded<std::weak_ptr<ParticipantInner>> participant;
    foundation::Guarded<std::vector<InstanceHandle>> writers;
};

class Publisher {
public:
    // A publisher with a fresh handle, the QoS and the runtime (none
    // offline), no participant yet.
    Publisher(qos::PublisherQos qos, std::shared_ptr<DcpsRuntime> runtime);
    explicit Publisher(std::shared_ptr<PublisherInner> inner) : inner_(std::move(inner)) {}

    // Creates, registers (live) and records a data writer of T on the topic.
    // Errors: BadParameter "topic.type_name mismatch"; the durability
    // backend's error for a PERSISTENT writer whose directory cannot be
    // created or is refused; the runtime's registration error. Nothing is
    // created, registered or recorded on error.
    template <class T>
    DdsResult<std::shared_ptr<DataWriter<T>>> create_datawriter(const Topic<T>& topic, qos::DataWriterQos qos) const;

    // Appends the writer's handle to this publisher's list and to its
    // participant's (when the participant still exists).
    void track_writer(InstanceHandle writer) const;

    // The chain (writer slot given, this publisher's slot, the participant's
    // slot), each copied out under its own lock.
    WriterListenerChain snapshot_writer_chain(ListenerSlot<DataWriterListener> writer_slot) const;

    InstanceHandle instance_handle() const noexcept { return inner_->entity->handle; }
    const std::shared_ptr<DcpsRuntime>& runtime() const noexcept { return inner_->runtime; }
    // Handles of the writers created here, in creation order.
    std::vector<InstanceHandle> writers() const;
    const std::shared_ptr<PublisherInner>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<PublisherInner> inner_;
};

}  // namespace kaldrin::dcps
