/*
 * Registers the discovery metrics with the default registry once and hands out the resulting set.
 * The first call to discovery_metrics runs register_discovery_metrics through a function-local
 * static. That run sets every help text, then creates gauges and counters labelled domain_id "0",
 * and splits some of them further by kind. Later calls only dereference the stored pointer.
 */
#include "discovery/metrics.hpp"

namespace kaldrin::discovery {

namespace {

DiscoveryMetrics* register_discovery_metrics() {
    using monitor::Labels;
    const std::shared_ptr<monitor::Registry> registry = monitor::default_registry();

    registry->set_help(METRIC_PARTICIPANTS_KNOWN, HELP_PARTICIPANTS_KNOWN);
    registry->set_help(METRIC_ENDPOINTS_KNOWN, HELP_ENDPOINTS_KNOWN);
    registry->set_help(METRIC_SPDP_ANNOUNCEMENTS_SENT, HELP_SPDP_ANNOUNCEMENTS_SENT);
    registry->set_help(METRIC_SEDP_UPDATES, HELP_SEDP_UPDATES);
    registry->set_help(METRIC_TYPE_LOOKUPS, HELP_TYPE_LOOKUPS);
    registry->set_help(METRIC_SPDP_FOREIGN_DROPPED, HELP_SPDP_FOREIGN_DROPPED);
    registry->set_help(METRIC_PARTICIPANTS_EVICTED, HELP_PARTICIPANTS_EVICTED);

    // Each call starts from fresh labels, so the kind added for one metric never carries over into
    // the labels of the next.
    auto domain = [] { return Labels{}.with(LABEL_DOMAIN_ID, "0"); };
    // Never deleted, so the reference that discovery_metrics returns stays valid for as long as
    // the process runs, even while statics are destroyed.
    auto* set = new DiscoveryMetrics{};  // lives for the whole process
    set->participants_known = registry->gauge(METRIC_PARTICIPANTS_KNOWN, domain());
    // One metric name registered with two kind values gives two separate series, here "writer" and
    // "reader".
    set->endpoints_known_writers = registry->gauge(METRIC_ENDPOINTS_KNOWN, domain().with(LABEL_KIND, "writer"));
    set->endpoints_known_readers = registry->gauge(METRIC_ENDPOINTS_KNOWN, domain().with(LABEL_KIND, "reader"));
    set->spdp_announcements_sent = registry->counter(METRIC_SPDP_ANNOUNCEMENTS_SENT, domain());
    set->sedp_updates_publications = registry->counter(METRIC_SEDP_UPDATES, domain().with(LABEL_KIND, "publication"));
    set->sedp_updates_subscriptions = registry->counter(METRIC_SEDP_UPDATES, domain().with(LABEL_KIND, "subscription"));
    set->type_lookups = registry->counter(METRIC_TYPE_LOOKUPS, domain());
    set->spdp_foreign_records = registry->counter(METRIC_SPDP_FOREIGN_DROPPED, domain().with(LABEL_KIND, "record"));
    set->spdp_foreign_disposals = registry->counter(METRIC_SPDP_FOREIGN_DROPPED, domain().with(LABEL_KIND, "disposal"));
    set->participants_evicted = registry->counter(METRIC_PARTICIPANTS_EVICTED, domain());
    return set;
}

}  // namespace

const DiscoveryMetrics& discovery_metrics() {
    // The const pointer is fixed by the first call, so registration never runs a second time.
    static const DiscoveryMetrics* const set = register_discovery_metrics();
    return *set;
}

}  // namespace kaldrin::discovery
