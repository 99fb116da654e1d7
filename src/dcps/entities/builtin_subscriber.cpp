/*
 * Assembles the built-in subscriber: a runtime-less Subscriber, the sinks, and one reliable,
 * transient-local reader per built-in topic. Each reader's topic comes from a bare TopicInner and
 * its inbox from the matching sink. Statement order sets the order in which entity handles are
 * drawn.
 */
#include "dcps/entities/builtin_subscriber.hpp"

namespace kaldrin::dcps {

namespace {

// The default reader QoS with RELIABLE and TRANSIENT_LOCAL.
qos::DataReaderQos builtin_reader_qos() {
    qos::DataReaderQos q;
    q.reliability.kind = qos::ReliabilityKind::Reliable;
    q.durability.kind = qos::DurabilityKind::TransientLocal;
    return q;
}

// The topic (one handle), then the reader (another) of one built-in topic.
template <class T>
std::shared_ptr<DataReader<T>> builtin_reader(const Subscriber& subscriber, std::shared_ptr<ReaderInbox> inbox) {
    auto topic = std::make_shared<TopicInner>(
        TopicInner{std::string(T::TOPIC_NAME), std::string(T::TYPE_NAME), EntityState::create()});
    // The reader gets no runtime and no channel, so take and wait_for_data work only on the inbox
    // its sink shares with it. The topic's state is created above, before the reader's.
    return std::make_shared<DataReader<T>>(
        Topic<T>(topic, nullptr), DataReaderBase::Parts{topic, nullptr, builtin_reader_qos(), subscriber,
                                                        std::move(inbox), nullptr, std::nullopt, std::nullopt});
}

}  // namespace

std::shared_ptr<BuiltinSubscriber> BuiltinSubscriber::create() {
    Subscriber subscriber(qos::SubscriberQos{}, nullptr);
    // Made before the readers, since each reader takes its inbox from these sinks.
    BuiltinSinks sinks;
    auto participant = builtin_reader<builtin_topics::ParticipantBuiltinTopicData>(subscriber, sinks.participant());
    auto topic = builtin_reader<builtin_topics::TopicBuiltinTopicData>(subscriber, sinks.topic());
    auto publication = builtin_reader<builtin_topics::PublicationBuiltinTopicData>(subscriber, sinks.publication());
    auto subscription = builtin_reader<builtin_topics::SubscriptionBuiltinTopicData>(subscriber, sinks.subscription());
    // Plain new rather than make_shared, because the constructor is private.
    return std::shared_ptr<BuiltinSubscriber>(new BuiltinSubscriber(std::move(subscriber), std::move(sinks),
                                                                    std::move(participant), std::move(topic),
                                                                    std::move(publication), std::move(subscription)));
}

}  // namespace kaldrin::dcps
