#include "dcps/runtime/routes.hpp"

#include <algorithm>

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

// The items of what a durable writer's history keeps, for a newly routed
// reader (writer slot locked).
void hand_over_history(const DcpsRuntime& rt, const rtps::EntityId& writer_id, const UserWriterSlot& w,
                       const RoutedReader& reader, DeferredCalls& deferred) {
    const rtps::Guid writer_guid{rt.guid_prefix, writer_id};
    for (const auto& [sn, change] : w.writer.history().changes()) {
        // Kept only for the repairs of readers that had it before.
        if (change.superseded_by != 0) continue;
        if (change.is_lifecycle()) {
            if (reader.callback) continue;
            UserSample::Lifecycle l;
            if (change.payload && change.payload->size() >= 16) {
                std::copy_n(change.payload->begin(), 16, l.key_hash.begin());
            }
            l.kind = change.kind;
            (void)reader.tx.send(UserSample{l});
        } else if (change.payload && is_known_encapsulation(*change.payload)) {
            const UserSample item{UserSample::Data{writer_guid, w.ownership_strength, change.payload, 4,
                                                   change.payload->size(), is_xcdr2_encapsulation(*change.payload)}};
            if (reader.callback) {
                // Called once the writer's slot is unlocked.
                deferred.push_back([payload = change.payload, cb = reader.callback] {
                    cb(std::span<const std::uint8_t>(*payload).subspan(4));
                });
                continue;
            }
            (void)reader.tx.send(item);
        }
    }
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
                if (is_durable(slot.durability_kind)) hand_over_history(*this, w.id, slot, added, deferred);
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

void deliver_to_routed_readers(const UserWriterSlot& w, const UserSample& item, DeferredCalls& deferred) {
    for (const auto& reader : w.routed_readers) {
        if (reader.callback) {
            if (const auto* data = item.data(); data && data->payload) {
                deferred.push_back(
                    [payload = data->payload, start = data->start, end = data->end, cb = reader.callback] {
                        cb(std::span<const std::uint8_t>(*payload).subspan(start, end - start));
                    });
            }
            continue;
        }
        // A sample that finds the reader's KEEP_ALL history full is lost to
        // it, unless the writer is one that waits for room (reliable
        // KEEP_ALL, both ends reliable): it waited before it wrote, and what
        // another writer put there meanwhile only goes a little beyond the
        // bound. A reader that is gone drops it.
        if (item.data() && reader.tx.room() == 0 && !(reader.reliable && w.keep_all)) continue;
        (void)reader.tx.send(item);
    }
}

}  // namespace kaldrin::dcps
