/*
 * Turns discovery records into built-in topic samples and pushes them into the runtime's attached
 * sinks, skipping whatever the ignore filter names. Each entry point reads the sinks snapshot and
 * the filter snapshot once per call, and every record in that call is judged against that pair.
 * feed_endpoint is the path shared by publications and subscriptions. It builds the endpoint
 * sample, checks the participant and then the endpoint against the filter, pushes the sample, and
 * then pushes the derived topic sample unless that topic is ignored. Push results are discarded,
 * so a failed encode or lock loses only that one sample.
 */
#include "dcps/runtime/builtin_feed.hpp"

#include "dcps/runtime/builtin_sinks.hpp"
#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

namespace {

// Feeds one endpoint record: the endpoint sample, then its topic sample.
template <class Sample, class Record, class Push>
void feed_endpoint(const BuiltinSinks& sinks, const IgnoreFilter* filter, const Record& record,
                   builtin_topics::TopicBuiltinTopicData topic,
                   bool (IgnoreFilter::*endpoint_ignored)(InstanceHandle) const, Push push) {
    // The sample carries both the participant key and its own handle, and the two ignore checks
    // read these. The participant check comes first, so ignoring a participant hides all of its
    // endpoints.
    const Sample sample = Sample::from_discovery(record);
    if (filter != nullptr) {
        if (filter->is_participant_ignored(handle_of_guid(sample.participant_key))) return;
        if ((filter->*endpoint_ignored)(sample.instance_handle())) return;
    }
    (void)push(sinks, sample);
    // The topic check comes only after the endpoint push. An ignored topic still lets the endpoint
    // sample through, and only its topic sample is dropped.
    if (filter != nullptr && filter->is_topic_ignored(topic.instance_handle())) return;
    (void)sinks.push_topic(topic);
}

}  // namespace

void feed_builtin_participant(DcpsRuntime& rt, const rtps::records::ParticipantBuiltinTopicData& record) {
    // With no sinks attached, no reader is waiting, so the record is not even converted.
    const auto sinks = rt.builtin_sinks_snapshot();
    if (!sinks) return;
    const auto sample = builtin_topics::ParticipantBuiltinTopicData::from_discovery(record);
    const auto filter = rt.ignore_filter_snapshot();
    // A null filter snapshot means nothing is ignored.
    if (filter && filter->is_participant_ignored(sample.instance_handle())) return;
    (void)sinks->push_participant(sample);
}

void feed_builtin_endpoints(DcpsRuntime& rt, const discovery::SedpEvents& events) {
    const auto sinks = rt.builtin_sinks_snapshot();
    if (!sinks) return;
    const auto filter = rt.ignore_filter_snapshot();
    // All publications are fed before any subscription, each followed by its own topic sample. One
    // topic can therefore be pushed several times in a single batch.
    for (const auto& record : events.publications) {
        feed_endpoint<builtin_topics::PublicationBuiltinTopicData>(
            *sinks, filter.get(), record, builtin_topics::TopicBuiltinTopicData::from_publication(record),
            &IgnoreFilter::is_publication_ignored,
            [](const BuiltinSinks& s, const builtin_topics::PublicationBuiltinTopicData& p) {
                return s.push_publication(p);
            });
    }
    for (const auto& record : events.subscriptions) {
        feed_endpoint<builtin_topics::SubscriptionBuiltinTopicData>(
            *sinks, filter.get(), record, builtin_topics::TopicBuiltinTopicData::from_subscription(record),
            &IgnoreFilter::is_subscription_ignored,
            [](const BuiltinSinks& s, const builtin_topics::SubscriptionBuiltinTopicData& p) {
                return s.push_subscription(p);
            });
    }
}

}  // namespace kaldrin::dcps
