#pragma once
// The participant's built-in subscriber: a subscriber without runtime and its
// four built-in topic readers (participant, topic, publication,
// subscription). The readers are not registered anywhere: discovery feeds
// their inboxes through the sinks the participant hands its runtime.
//
//   auto b = BuiltinSubscriber::create();      // nine entity handles, in order
//   runtime->attach_builtin_sinks(b->sinks());
//
// Handles are drawn in this order: the subscriber, then the topic and the
// reader of each built-in topic in the order above.
#include <memory>

#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/subscriber.hpp"
#include "dcps/runtime/builtin_sinks.hpp"
#include "dcps/services/builtin_topics.hpp"

namespace kaldrin::dcps {

class BuiltinSubscriber {
public:
    template <class T>
    using ReaderRef = std::shared_ptr<DataReader<T>>;

    static std::shared_ptr<BuiltinSubscriber> create();

    const Subscriber& subscriber() const noexcept { return subscriber_; }
    // The four readers' inboxes, as the runtime feeds them.
    const BuiltinSinks& sinks() const noexcept { return sinks_; }
    const ReaderRef<builtin_topics::ParticipantBuiltinTopicData>& participant_reader() const noexcept {
        return participant_;
    }
    const ReaderRef<builtin_topics::TopicBuiltinTopicData>& topic_reader() const noexcept { return topic_; }
    const ReaderRef<builtin_topics::PublicationBuiltinTopicData>& publication_reader() const noexcept {
        return publication_;
    }
    const ReaderRef<builtin_topics::SubscriptionBuiltinTopicData>& subscription_reader() const noexcept {
        return subscription_;
    }

private:
    BuiltinSubscriber(Subscriber subscriber, BuiltinSinks sinks,
                      ReaderRef<builtin_topics::ParticipantBuiltinTopicData> participant,
                      ReaderRef<builtin_topics::TopicBuiltinTopicData> topic,
                      ReaderRef<builtin_topics::PublicationBuiltinTopicData> publication,
                      ReaderRef<builtin_topics::SubscriptionBuiltinTopicData> subscription)
        : subscriber_(std::move(subscriber)),
          sinks_(std::move(sinks)),
          participant_(std::move(participant)),
          topic_(std::move(topic)),
          publication_(std::move(publication)),
          subscription_(std::move(subscription)) {}

    Subscriber subscriber_;
    BuiltinSinks sinks_;
    ReaderRef<builtin_topics::ParticipantBuiltinTopicData> participant_;
    ReaderRef<builtin_topics::TopicBuiltinTopicData> topic_;
    ReaderRef<builtin_topics::PublicationBuiltinTopicData> publication_;
    ReaderRef<builtin_topics::SubscriptionBuiltinTopicData> subscription_;
};

}  // namespace kaldrin::dcps
