/*
 * Creates data writers for a publisher and keeps its records up to date. create_datawriter checks
 * the topic's type, builds the durability backend, registers with the runtime when there is one,
 * constructs the writer and records its handle with track_writer. snapshot_writer_chain copies the
 * writer, publisher and participant listener slots out, one lock at a time.
 */
#include "dcps/entities/publisher.hpp"

#include "dcps/entities/data_writer.hpp"
#include "dcps/entities/endpoint_config.hpp"
#include "dcps/entities/participant.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"

namespace kaldrin::dcps {

namespace {
// Kept as a string_view on a literal because DdsError holds fixed texts by reference, so the text
// must live as long as the program.
constexpr std::string_view TYPE_NAME_MISMATCH = "topic.type_name mismatch";
}  // namespace

// The braces follow PublisherInner's field order: an empty listener slot, an empty participant
// link for the participant to fill in, and an empty writer list.
Publisher::Publisher(qos::PublisherQos qos, std::shared_ptr<DcpsRuntime> runtime)
    : inner_(new PublisherInner{EntityState::create(),
                                foundation::Guarded<qos::PublisherQos>(std::move(qos)),
                                std::move(runtime),
                                {},
                                {},
                                {}}) {}

template <class T>
DdsResult<std::shared_ptr<DataWriter<T>>> Publisher::create_datawriter(const Topic<T>& topic,
                                                                       qos::DataWriterQos qos) const {
    // Checked first, so a mismatched topic leaves no backend, registration or handle behind.
    if (topic.type_name() != T::TYPE_NAME) return std::unexpected(DdsError::bad_parameter(TYPE_NAME_MISMATCH));

    // The backend comes first: a PERSISTENT writer whose directory is unusable
    // fails before anything is announced, and a live writer registers with
    // its backend in place, so a reader matched during the registration gets
    // the replay.
    auto durability = DataWriterBase::build_durability_backend(qos, topic.name());
    if (!durability) return std::unexpected(durability.error());

    std::optional<rtps::EntityId> entity_id;
    if (inner_->runtime) {
        auto config = user_writer_config(*topic.inner(), qos);
        if constexpr (requires { T::type_information(); }) config.type_information = T::type_information();
        // Reads *durability before it is moved into the writer's parts below, so the runtime and
        // the writer are handed the same backend.
        auto id = inner_->runtime->register_user_writer_kind(std::move(config), KeyedDdsType<T>, *durability);
        if (!id) return std::unexpected(id.error());
        entity_id = *id;
    }

    auto writer = std::make_shared<DataWriter<T>>(
        topic, DataWriterBase::Parts{topic.inner(), topic.participant(), *this, std::move(qos), inner_->runtime,
                                     std::move(*durability), entity_id, InstanceTracker()});
    // Recorded only after construction because the handle comes from the writer itself.
    track_writer(writer->instance_handle());
    return writer;
}

void Publisher::track_writer(InstanceHandle writer) const {
    if (auto guard = inner_->writers.lock()) (*guard)->push_back(writer);
    // The publisher's own list lock is already released here; a missing or expired participant
    // leaves the handle only in the publisher's list.
    auto guard = inner_->participant.lock();
    if (!guard) return;
    if (auto participant = (*guard)->lock()) {
        if (auto list = participant->writers.lock()) (*list)->push_back(writer);
    }
}

WriterListenerChain Publisher::snapshot_writer_chain(ListenerSlot<DataWriterListener> writer_slot) const {
    WriterListenerChain chain;
    chain.writer = std::move(writer_slot);
    if (auto guard = inner_->listener.lock()) chain.publisher = **guard;
    // The weak link is copied out so the publisher's lock is released before the participant's
    // listener lock is taken.
    std::weak_ptr<ParticipantInner> weak;
    if (auto guard = inner_->participant.lock()) weak = **guard;
    if (auto participant = weak.lock()) {
        if (auto guard = participant->listener.lock()) chain.participant = **guard;
    }
    return chain;
}

std::vector<InstanceHandle> Publisher::writers() const {
    auto guard = inner_->writers.lock();
    return guard ? **guard : std::vector<InstanceHandle>{};
}

// The template is defined in this file, so these lines provide its RawBytes and ShapeType
// versions.
template DdsResult<std::shared_ptr<DataWriter<RawBytes>>> Publisher::create_datawriter(const Topic<RawBytes>&,
                                                                                       qos::DataWriterQos) const;
template DdsResult<std::shared_ptr<DataWriter<ShapeType>>> Publisher::create_datawriter(const Topic<ShapeType>&,
                                                                                        qos::DataWriterQos) const;

}  // namespace kaldrin::dcps
