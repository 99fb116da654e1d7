#pragma once
// Topics: a name for a stream of samples of one type within a participant.
//
//   auto topic = participant.create_topic<ShapeType>("Square");   // DdsResult<Topic<ShapeType>>
//   topic->name();  topic->type_name();  topic->instance_handle();
//
// The participant keeps one record per name in its topic registry; asking
// again for a name with the same type returns the same record (same handle),
// with another type is refused. A Topic handle keeps its participant alive.
#include <memory>
#include <string>
#include <string_view>

#include "dcps/entities/entity_state.hpp"
#include "dcps/services/dds_type.hpp"

namespace kaldrin::dcps {

struct ParticipantInner;

// The shared record of one topic; never changes after it is made.
struct TopicInner {
    const std::string name;
    const std::string type_name;
    const std::shared_ptr<EntityState> entity;
};

// A handle on a topic of sample type T. Copies share the record.
template <class T>
class Topic {
public:
    Topic(std::shared_ptr<TopicInner> inner, std::shared_ptr<ParticipantInner> participant)
        : inner_(std::move(inner)), participant_(std::move(participant)) {}

    const std::string& name() const noexcept { return inner_->name; }
    const std::string& type_name() const noexcept { return inner_->type_name; }
    InstanceHandle instance_handle() const noexcept { return inner_->entity->handle; }

    const std::shared_ptr<TopicInner>& inner() const noexcept { return inner_; }
    // The participant that made the topic (none for a topic made outside a
    // participant's registry).
    const std::shared_ptr<ParticipantInner>& participant() const noexcept { return participant_; }

private:
    std::shared_ptr<TopicInner> inner_;
    std::shared_ptr<ParticipantInner> participant_;
};

}  // namespace kaldrin::dcps
