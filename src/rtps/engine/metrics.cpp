/*
 * Builds the process-wide RTPS counter set once. Registration sets a help text for each of the six
 * metric names, then creates seven counters in the default registry. All carry writer_kind
 * "reliable" except the unknown-submessage counter, which carries vendor_id "unknown".
 * rtps_counters hands the same set to every caller.
 */
#include "rtps/engine/metrics.hpp"

namespace kaldrin::rtps {

namespace {

RtpsCounters* register_rtps_counters() {
    using monitor::Labels;
    // Keep the registry alive for the whole registration.
    const std::shared_ptr<monitor::Registry> registry = monitor::default_registry();

    registry->set_help(METRIC_HEARTBEATS_SENT, HELP_HEARTBEATS_SENT);
    registry->set_help(METRIC_ACKNACKS_RECEIVED, HELP_ACKNACKS_RECEIVED);
    registry->set_help(METRIC_RETRANSMITS, HELP_RETRANSMITS);
    registry->set_help(METRIC_FRAGMENTED_SAMPLES, HELP_FRAGMENTED_SAMPLES);
    registry->set_help(METRIC_SAMPLES_DROPPED, HELP_SAMPLES_DROPPED);
    registry->set_help(METRIC_UNKNOWN_SUBMESSAGES, HELP_UNKNOWN_SUBMESSAGES);

    auto reliable = [] { return Labels{}.with(LABEL_WRITER_KIND, "reliable"); };
    auto* set = new RtpsCounters{};  // lives for the whole process
    set->heartbeats_sent = registry->counter(METRIC_HEARTBEATS_SENT, reliable());
    set->acknacks_received = registry->counter(METRIC_ACKNACKS_RECEIVED, reliable());
    set->retransmits = registry->counter(METRIC_RETRANSMITS, reliable());
    set->fragmented_samples = registry->counter(METRIC_FRAGMENTED_SAMPLES, reliable());
    // Two counters share the samples-dropped metric and differ only by the reason label:
    // history_limit here, sample_too_large below.
    set->samples_dropped = registry->counter(METRIC_SAMPLES_DROPPED, reliable().with(LABEL_REASON, "history_limit"));
    set->samples_too_large =
        registry->counter(METRIC_SAMPLES_DROPPED, reliable().with(LABEL_REASON, "sample_too_large"));
    set->unknown_submessages = registry->counter(METRIC_UNKNOWN_SUBMESSAGES, Labels{}.with(LABEL_VENDOR_ID, "unknown"));
    return set;
}

}  // namespace

const RtpsCounters& rtps_counters() {
    // A function-local static runs the registration once; concurrent first callers wait for it,
    // and the set is never freed.
    static const RtpsCounters* const set = register_rtps_counters();
    return *set;
}

}  // namespace kaldrin::rtps
