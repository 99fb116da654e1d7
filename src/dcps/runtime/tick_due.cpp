/*
 * Computes, for each engine the tick drives, the earliest protocol time it next needs to send,
 * folding candidate times through EarliestDue so a missing time never beats a present one.
 */
#include "dcps/runtime/tick_due.hpp"

namespace kaldrin::dcps {

std::optional<foundation::Duration> writer_due(const rtps::ReliableWriter& writer) {
    return writer.next_heartbeat_due();
}

std::optional<foundation::Duration> writer_due_after_write(rtps::ReliableWriter& writer, foundation::Duration now) {
    writer.plan_heartbeats(now);
    return writer.next_heartbeat_due();
}

std::optional<foundation::Duration> reader_due(const rtps::ReliableReader& reader) {
    EarliestDue due;
    for (const auto& state : reader.writers()) {
        if (!state.proxy.reliable()) continue;
        // A reliable writer not yet heard by HEARTBEAT is due at its next ask; once heard, only
        // owed acknowledgements count.
        if (state.next_ask && !state.heard_heartbeat) due.offer(*state.next_ask);
        // An owed acknowledgement leaves after the acknack delay: due at 100 ms with a 20 ms delay
        // gives 120 ms, saturating rather than wrapping.
        if (state.acknack_due) due.offer(state.acknack_due->saturating_add(reader.acknack_delay()));
    }
    return due.at;
}

std::optional<foundation::Duration> sedp_due(discovery::SedpStack& sedp) {
    EarliestDue due;
    due.offer(writer_due(sedp.publications_writer().writer()));
    due.offer(writer_due(sedp.subscriptions_writer()));
    due.offer(writer_due(sedp.secure_publications_writer().writer()));
    due.offer(writer_due(sedp.secure_subscriptions_writer()));
    due.offer(reader_due(sedp.publications_reader().reliable_reader()));
    due.offer(reader_due(sedp.subscriptions_reader().reliable_reader()));
    due.offer(reader_due(sedp.secure_publications_reader().reliable_reader()));
    due.offer(reader_due(sedp.secure_subscriptions_reader().reliable_reader()));
    return due.at;
}

// Offers each writer the set yields; with none pending the result is nothing.
std::optional<foundation::Duration> type_lookup_writers_due(const discovery::TypeLookupWriters& writers) {
    EarliestDue due;
    writers.for_each_writer([&](const rtps::ReliableWriter& w) { due.offer(writer_due(w)); });
    return due.at;
}

}  // namespace kaldrin::dcps
