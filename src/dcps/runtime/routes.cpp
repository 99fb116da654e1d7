#include "dcps/runtime/routes.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "dcps/runtime/compatibility.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_roads.hpp"

namespace kaldrin::dcps {

namespace {

using RouteMap = std::map<rtps::EntityId, std::vector<rtps::EntityId>>;

// What the rebuild compares, copied out of a slot.
struct EndpointView {
    rtps::EntityId id;
    std::string topic;
    std::string type;
    std::uint32_t durability_kind = 0;
    std::uint64_t deadline_ns = 0;
    std::uint32_t liveliness_kind = 0;
    std::uint64_t lease_ns = 0;
    std::uint32_t ownership_kind = 0;
    bool reliable = false;
    std::vector<std::string> partitions;
    types::TypeIdentifier type_identifier;
    types::TypeConsistencyEnforcementQosPolicy type_consistency{};
    // A reader's channel and callback.
    std::optional<UserSampleSender> tx;
    SampleCallback callback;

    EndpointQos qos() const noexcept {
        return EndpointQos{durability_kind, deadline_ns, liveliness_kind, lease_ns,
                           ownership_kind,  reliable,    partitions,      &type_identifier};
    }
};

template <class Slot>
EndpointView view_of(const rtps::EntityId& id, const Slot& s) {
    EndpointView v;
    v.id = id;
    v.topic = s.topic_name;
    v.type = s.type_name;
    v.durability_kind = s.durability_kind;
    v.deadline_ns = s.deadline_ns;
    v.liveliness_kind = s.liveliness_kind;
    v.lease_ns = s.lease_ns;
    v.ownership_kind = s.ownership_kind;
    v.reliable = s.reliable;
    v.partitions = s.partitions;
    v.type_identifier = s.type_identifier;
    return v;
}

template <class Ref>
std::vector<std::pair<EndpointView, Ref>> views_of(const std::vector<std::pair<rtps::EntityId, Ref>>& snapshot) {
    std::vector<std::pair<EndpointView, Ref>> out;
    out.reserve(snapshot.size());
    for (const auto& [id, slot] : snapshot) {
        auto s = slot->lock();
        if (!s) continue;
        auto v = view_of(id, **s);
        if constexpr (std::is_same_v<Ref, ReaderSlotRef>) {
            v.type_consistency = (*s)->type_consistency;
            v.tx = (*s)->sample_tx;
            v.callback = (*s)->sample_callback;
        }
        out.emplace_back(std::move(v), slot);
    }
    return out;
}

// The channel item of a change of a writer's history; nothing for a sample
// of a representation readers do not know.
std::optional<UserSample> item_of(const rtps::Guid& writer_guid, std::int32_t strength,
                                  const rtps::CacheChange& change) {
    if (change.is_lifecycle()) {
        UserSample::Lifecycle l;
        if (change.key_hash) {
            l.key_hash = *change.key_hash;
        } else if (change.payload && change.payload->size() >= 16) {
            std::copy_n(change.payload->begin(), 16, l.key_hash.begin());
        }
        l.kind = change.kind;
        return UserSample{l};
    }
    if (!change.payload || !is_known_encapsulation(*change.payload)) return std::nullopt;
    return UserSample{UserSample::Data{writer_guid, strength, change.payload, 4, change.payload->size(),
                                       is_xcdr2_encapsulation(*change.payload)}};
}

// The changes of `changes` (from `from` on) that a KEEP_LAST writer's own
// depth has pushed out: each has `depth` newer changes of its instance, and
// came after `routed_after`. Walks from the newest change down.
std::set<rtps::SequenceNumber> beyond_depth(const rtps::HistoryChanges& changes,
                                            rtps::HistoryChanges::const_iterator from, std::uint32_t depth,
                                            rtps::SequenceNumber routed_after) {
    std::set<rtps::SequenceNumber> out;
    std::map<std::optional<rtps::KeyHash>, std::uint32_t> newer;
    for (auto it = changes.end(); it != from;) {
        --it;
        if (it->first <= routed_after) break;
        auto& seen = newer[it->second.key_hash];
        if (seen >= depth) {
            out.insert(it->first);
        } else {
            ++seen;
        }
    }
    return out;
}

// Hands one routed reader the changes above its delivered_up_to (writer slot
// locked), oldest first. A reliable pair stops at the first change that
// finds no room: it stays in the writer's history, and the reader's next
// take asks for it. A best-effort pair drops it and counts it lost.
void feed(const rtps::Guid& writer_guid, const UserWriterSlot& w, RoutedReader& reader, DeferredCalls& deferred) {
    const auto& changes = w.writer.history().changes();
    const auto first = changes.upper_bound(reader.delivered_up_to);
    // A KEEP_LAST writer whose engine keeps more for its durability service:
    // a reader that lags gets what the writer's own depth keeps. Only worked
    // out when the reader has room for something.
    std::set<rtps::SequenceNumber> passed_over;
    if (w.routed_depth != 0 && first != changes.end() && changes.end() - first > 1 && reader.tx.room() > 0) {
        passed_over = beyond_depth(changes, first, w.routed_depth, reader.routed_after);
    }
    for (auto it = first; it != changes.end(); ++it) {
        const auto& [sn, change] = *it;
        // Pushed out of its instance's depth by a newer change: kept only for
        // the repairs of remote readers that had it before, as superseded for
        // this reader as for a late joiner.
        if (change.superseded_by == 0 && !passed_over.contains(sn)) {
            if (auto item = item_of(writer_guid, w.ownership_strength, change)) {
                if (reader.callback) {
                    // Called once the writer's slot is unlocked.
                    if (!change.is_lifecycle()) {
                        deferred.push_back([payload = change.payload, cb = reader.callback] {
                            cb(std::span<const std::uint8_t>(*payload).subspan(4));
                        });
                    }
                } else {
                    const Offered offered = reader.tx.offer(std::move(*item), reader.reliable);
                    // A reader that is gone is kept nothing.
                    if (offered == Offered::Closed) break;
                    if (offered == Offered::NoRoom) {
                        if (reader.reliable) return;
                        reader.tx.count_lost();
                    }
                }
            }
        }
        reader.delivered_up_to = sn;
    }
    // Whatever the history no longer holds (expired, evicted) is passed over.
    reader.delivered_up_to = std::max(reader.delivered_up_to, w.writer.last_sequence_number());
}

}  // namespace

void DcpsRuntime::recompute_intra_runtime_routes() {
    std::lock_guard serialised(routes_rebuild);
    const auto writers = views_of(writer_slots_snapshot());
    const auto readers = views_of(reader_slots_snapshot());

    RouteMap fresh;
    for (const auto& [w, wslot] : writers) {
        for (const auto& [r, rslot] : readers) {
            if (w.topic != r.topic || w.type != r.type) continue;
            if (const auto failed = first_incompatible_policy(w.qos(), r.qos(), r.type_consistency)) {
                // Counted once per pair, on both sides, each under its own lock.
                if (auto s = wslot->lock())
                    report_incompatible(**s, rtps::Guid{guid_prefix, r.id}, *failed, *config.sink);
                if (auto s = rslot->lock())
                    report_incompatible(**s, rtps::Guid{guid_prefix, w.id}, *failed, *config.sink);
                continue;
            }
            fresh[w.id].push_back(r.id);
        }
    }

    // Each writer's list of routed readers follows the routes, before the
    // routes are published: whoever sees a local reader matched (the
    // matched-handle queries read the routes) and writes, reaches it. A
    // reader new to a durable writer's list is first handed what the history
    // keeps; both happen under the writer's lock, so no write falls between.
    std::map<rtps::EntityId, const EndpointView*> reader_views;
    for (const auto& [r, rslot] : readers) reader_views.emplace(r.id, &r);
    DeferredCalls deferred;
    for (const auto& [w, wslot] : writers) {
        const auto it = fresh.find(w.id);
        auto s = wslot->lock();
        if (!s) continue;
        UserWriterSlot& slot = **s;
        std::vector<RoutedReader> next;
        if (it != fresh.end()) {
            next.reserve(it->second.size());
            for (const auto& reader_id : it->second) {
                const auto known = std::find_if(slot.routed_readers.begin(), slot.routed_readers.end(),
                                                [&](const RoutedReader& r) { return r.id == reader_id; });
                if (known != slot.routed_readers.end()) {
                    next.push_back(std::move(*known));
                    continue;
                }
                const EndpointView* view = reader_views.at(reader_id);
                if (!view->tx) continue;
                RoutedReader added{reader_id, *view->tx, view->callback, view->reliable && slot.reliable};
                // A durable writer's new reader is owed what its history
                // keeps; any other starts with the writer's next sample.
                added.delivered_up_to = is_durable(slot.durability_kind) ? 0 : slot.writer.last_sequence_number();
                added.routed_after = slot.writer.last_sequence_number();
                feed(rtps::Guid{guid_prefix, w.id}, slot, added, deferred);
                next.push_back(std::move(added));
            }
        }
        slot.routed_readers = std::move(next);
    }
    for (const auto& call : deferred) call();

    bool changed = false;
    {
        auto guard = routes->lock();
        // Poisoned: the old routes stay (the handle queries do not count the
        // new local readers); nobody is woken.
        if (!guard) return;
        changed = **guard != fresh;
        **guard = std::move(fresh);
    }
    if (changed) match_event->broadcast();
}

void feed_routed_readers(const rtps::Guid& writer_guid, UserWriterSlot& w, DeferredCalls& deferred) {
    for (auto& reader : w.routed_readers) feed(writer_guid, w, reader, deferred);
}

std::optional<UserSampleSender> routed_reader_to_wait_for(const rtps::Guid& writer_guid, UserWriterSlot& w,
                                                          DeferredCalls& deferred) {
    if (!w.reliable || !w.keep_all) return std::nullopt;
    for (auto& reader : w.routed_readers) {
        if (!reader.reliable || reader.callback) continue;
        feed(writer_guid, w, reader, deferred);
        if (reader.delivered_up_to < w.writer.last_sequence_number() || reader.tx.room() == 0) return reader.tx;
    }
    return std::nullopt;
}

void feed_routed_reader(DcpsRuntime& rt, const rtps::EntityId& reader) {
    DeferredCalls deferred;
    for (const auto& [id, slot] : rt.writer_slots_snapshot()) {
        auto s = slot->lock();
        if (!s) continue;
        for (auto& routed : (*s)->routed_readers) {
            if (routed.id == reader) feed(rtps::Guid{rt.guid_prefix, id}, **s, routed, deferred);
        }
    }
    for (const auto& call : deferred) call();
}

}  // namespace kaldrin::dcps
