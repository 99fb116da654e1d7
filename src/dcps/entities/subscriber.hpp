#pragma once
// Subscriber: groups the data readers of one participant.
//
//   Subscriber sub = participant.create_subscriber(qos::SubscriberQos{});
//   auto reader = sub.create_datareader(topic, qos::DataReaderQos{});   // DdsResult<shared_ptr<DataReader<T>>>
//
// A handle on a shared record; copies share it. The participant's built-in
// subscriber is one too, without runtime.
#include <cstdint>
#include <memory>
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
class DataReader;

struct SubscriberInner {
    foundation::Guarded<qos::SubscriberQos> qos;
    const std::shared_ptr<EntityState> entity;
    // None offline and for the built-in subscriber.
    const std::shared_ptr<DcpsRuntime> runtime;
    // The second slot of its readers' listener chains; empty unless set.
    foundation::Guarded<ListenerSlot<SubscriberListener>> listener;
    foundation::Guarded<std::weak_ptr<ParticipantInner>> participant;
    foundation::Guarded<std::vector<InstanceHandle>> readers;
};

class Subscriber {
public:
    // Subscriber::new: a fresh handle, the QoS and the runtime; never fails.
    Subscriber(qos::SubscriberQos qos, std::shared_ptr<DcpsRuntime> runtime);
    explicit Subscriber(std::shared_ptr<SubscriberInner> inner) : inner_(std::move(inner)) {}

    // Creates, registers (live) and records a data reader of T on the topic.
    // Errors: BadParameter "topic.type_name mismatch"; the runtime's
    // registration error (no handle is drawn then).
    template <class T>
    DdsResult<std::shared_ptr<DataReader<T>>> create_datareader(const Topic<T>& topic, qos::DataReaderQos qos) const;

    // Appends the reader's handle to this subscriber's list and to its
    // participant's (when the participant still exists).
    void track_reader(InstanceHandle reader) const;

    // The chain (reader slot given, this subscriber's slot, the participant's).
    ReaderListenerChain snapshot_reader_chain(ListenerSlot<DataReaderListener> reader_slot) const;

    InstanceHandle instance_handle() const noexcept { return inner_->entity->handle; }
    const std::shared_ptr<DcpsRuntime>& runtime() const noexcept { return inner_->runtime; }
    std::vector<InstanceHandle> readers() const;
    const std::shared_ptr<SubscriberInner>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<SubscriberInner> inner_;
};

}  // namespace kaldrin::dcps
