// Unmatching: remote endpoints that left the discovery cache (disposed by
// their owner, pushed out by the per-participant limit, or of a participant
// that is gone) leave every local endpoint that had them.
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_roads.hpp"

namespace kaldrin::dcps {

void unmatch_removed_endpoints(const std::shared_ptr<DcpsRuntime>& rt, const discovery::SedpEvents& removed) {
    bool changed = false;
    // A matching call that read these endpoints before they left the cache
    // wires them first; none reads them again after.
    std::unique_lock gate(rt->matching_gate);
    if (!removed.removed_subscriptions.empty()) {
        for (const auto& [id, slot] : rt->writer_slots_snapshot()) {
            auto s = slot->lock();
            if (!s) continue;
            bool lost = false;
            for (const auto& reader : removed.removed_subscriptions) {
                const auto& guid = reader.endpoint_guid;
                lost = (*s)->writer.remove_reader_proxy(guid) || lost;
                // Found again later, it is tested (and counted) afresh.
                (*s)->incompatible_reported.erase(guid);
            }
            if (lost) {
                // The readers left may all live on this host now.
                apply_fragmentation((*s)->writer, rt->guid_prefix);
                changed = true;
            }
        }
    }
    if (!removed.removed_publications.empty()) {
        for (const auto& [id, slot] : rt->reader_slots_snapshot()) {
            auto s = slot->lock();
            if (!s) continue;
            UserReaderSlot& r = **s;
            for (const auto& writer : removed.removed_publications) {
                const auto& guid = writer.endpoint_guid;
                r.incompatible_reported.erase(guid);
                if (!r.reader.remove_writer_proxy(guid)) continue;
                r.writer_strengths.erase(guid);
                r.writer_liveliness.erase(guid);
                // The data reader releases the exclusive ownership it held.
                if (r.departed_writers.size() >= UserReaderSlot::MAX_DEPARTED_WRITERS) r.departed_writers.pop_front();
                r.departed_writers.push_back(guid);
                changed = true;
            }
        }
    }
    gate.unlock();
    // Waiters for matches re-check their counts.
    if (changed) rt->match_event->broadcast();
}

}  // namespace kaldrin::dcps
