#pragma once
// BuiltinSinks: where the runtime feeds the participant's four built-in topic
// readers (participant, topic, publication, subscription). The participant
// owns the readers and hands the runtime its sinks right after start
// (DcpsRuntime::attach_builtin_sinks); the runtime only pushes records.
//
// The runtime pushes from its receive threads: one participant record per
// SPDP announcement accepted from another participant, and per SEDP endpoint
// record an endpoint record and a topic record (builtin_feed.hpp). Push
// results are not examined: a failed push is dropped, discovery goes on.
#include "dcps/error.hpp"
#include "dcps/services/builtin_topics.hpp"

namespace kaldrin::dcps {

class BuiltinSinks {
public:
    virtual ~BuiltinSinks() = default;
    virtual DdsResult<void> push_participant(const builtin_topics::ParticipantBuiltinTopicData& sample) = 0;
    virtual DdsResult<void> push_topic(const builtin_topics::TopicBuiltinTopicData& sample) = 0;
    virtual DdsResult<void> push_publication(const builtin_topics::PublicationBuiltinTopicData& sample) = 0;
    virtual DdsResult<void> push_subscription(const builtin_topics::SubscriptionBuiltinTopicData& sample) = 0;
};

}  // namespace kaldrin::dcps
