/*
 * Creates data readers for a subscriber and records them. create_datareader checks the topic's
 * type and, when there is a runtime, registers to get an entity id and a sample receiver. It then
 * builds the reader from these, and track_reader adds its handle to both lists.
 * snapshot_reader_chain copies the listener slots out, one lock at a time.
 */
#include "dcps/entities/subscriber.hpp"

#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/endpoint_config.hpp"
#include "dcps/entities/participant.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"

namespace kaldrin::dcps {

namespace {
constexpr std::string_view TYPE_NAME_MISMATCH = "topic.type_name mismatch";
}  // namespace

// The braces follow SubscriberInner's order, where qos comes before the entity state, unlike
// PublisherInner. The three empty braces give an empty listener slot, an empty participant link
// and an empty reader list.
Subscriber::Subscriber(qos::SubscriberQos qos, std::shared_ptr<DcpsRuntime> runtime)
    : inner_(new SubscriberInner{foundation::Guarded<qos::SubscriberQos>(std::move(qos)),
                                 EntityState::create(),
                                 std::move(runtime),
                                 {},
                                 {},
                                 {}}) {}

template <class T>
DdsResult<std::shared_ptr<DataReader<T>>> Subscriber::create_datareader(const Topic<T>& topic,
                                                                        qos::DataReaderQos qos) const {
    // A mismatch returns before any registration.
    if (topic.type_name() != T::TYPE_NAME) return std::unexpected(DdsError::bad_parameter(TYPE_NAME_MISMATCH));

    std::optional<rtps::EntityId> entity_id;
    // Both stay empty offline, and the reader is then built without a receiver or an entity id.
    std::optional<UserSampleReceiver> rx;
    if (inner_->runtime) {
        auto config = user_reader_config(*topic.inner(), qos);
        if constexpr (requires { T::type_information(); }) config.type_information = T::type_information();
        auto registered = inner_->runtime->register_user_reader_kind(std::move(config), KeyedDdsType<T>);
        if (!registered) return std::unexpected(registered.error());
        entity_id = registered->first;
        // The receiver is moved out of the registration result into the optional that the reader's
        // parts take.
        rx.emplace(std::move(registered->second));
    }

    auto reader = std::make_shared<DataReader<T>>(
        topic, DataReaderBase::Parts{topic.inner(), topic.participant(), std::move(qos), *this, nullptr,
                                     inner_->runtime, std::move(rx), entity_id});
    // The handle exists only once the reader is built, so tracking comes last.
    track_reader(reader->instance_handle());
    return reader;
}

void Subscriber::track_reader(InstanceHandle reader) const {
    if (auto guard = inner_->readers.lock()) (*guard)->push_back(reader);
    // The subscriber's list lock was released at the end of the previous statement; without a live
    // participant, only the subscriber's list grows.
    auto guard = inner_->participant.lock();
    if (!guard) return;
    if (auto participant = (*guard)->lock()) {
        if (auto list = participant->readers.lock()) (*list)->push_back(reader);
    }
}

ReaderListenerChain Subscriber::snapshot_reader_chain(ListenerSlot<DataReaderListener> reader_slot) const {
    ReaderListenerChain chain;
    chain.reader = std::move(reader_slot);
    if (auto guard = inner_->listener.lock()) chain.subscriber = **guard;
    // Copying the weak link out releases the subscriber's lock before the participant's listener
    // lock is taken.
    std::weak_ptr<ParticipantInner> weak;
    if (auto guard = inner_->participant.lock()) weak = **guard;
    if (auto participant = weak.lock()) {
        if (auto guard = participant->listener.lock()) chain.participant = **guard;
    }
    return chain;
}

std::vector<InstanceHandle> Subscriber::readers() const {
    auto guard = inner_->readers.lock();
    return guard ? **guard : std::vector<InstanceHandle>{};
}

// The template is defined in this file, so these lines provide its RawBytes and ShapeType
// versions.
template DdsResult<std::shared_ptr<DataReader<RawBytes>>> Subscriber::create_datareader(const Topic<RawBytes>&,
                                                                                        qos::DataReaderQos) const;
template DdsResult<std::shared_ptr<DataReader<ShapeType>>> Subscriber::create_datareader(const Topic<ShapeType>&,
                                                                                         qos::DataReaderQos) const;

}  // namespace kaldrin::dcps
