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
        if constexpr (std::is_same_v<Ref, ReaderSlotRef>) v.type_consistency = (*s)->type_consistency;
        out.emplace_back(std::move(v), slot);
    }
    return out;
}

bool routed(const RouteMap& routes, const rtps::EntityId& writer, const rtps::EntityId& reader) {
    const auto it = routes.find(writer);
    return it != routes.end() && std::find(it->second.begin(), it->second.end(), reader) != it->second.end();
}

// Gives a reader newly routed to a durable writer what the writer keeps.
// Runs under the writer's hand-over lock, which the write road takes too.
void hand_over_history(DcpsRuntime& rt, const rtps::EntityId& writer_id, const WriterSlotRef& writer_slot,
                       const rtps::EntityId& reader_id, LocalDelivery& delivery) {
    auto state = delivery.lock();
    if (!state) return;
    std::vector<UserSample> items;
    rtps::SequenceNumber covered = 0;
    {
        auto w = writer_slot->lock();
        if (!w) {
            (*state)->handed_over.erase(reader_id);
            return;
        }
        const rtps::Guid writer_guid{rt.guid_prefix, writer_id};
        covered = (*w)->writer.last_sequence_number();
        for (const auto& [sn, change] : (*w)->writer.history().changes()) {
            if (change.is_lifecycle()) {
                UserSample::Lifecycle l;
                if (change.payload && change.payload->size() >= 16) {
                    std::copy_n(change.payload->begin(), 16, l.key_hash.begin());
                }
                l.kind = change.kind;
                items.push_back(UserSample{l});
            } else if (change.payload && is_known_encapsulation(*change.payload)) {
                items.push_back(
                    UserSample{UserSample::Data{writer_guid, (*w)->ownership_strength, change.payload, 4,
                                                change.payload->size(), is_xcdr2_encapsulation(*change.payload)}});
            }
        }
    }
    if (const auto reader = rt.reader_slot(reader_id)) {
        std::optional<UserSampleSender> tx;
        if (auto r = reader->lock()) tx = (*r)->sample_tx;
        if (tx) {
            for (auto& item : items) (void)tx->send(std::move(item));
        }
    }
    (*state)->handed_over[reader_id] = covered;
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

    RouteMap current;
    if (auto guard = routes->read()) current = **guard;

    // New pairs of durable writers: the write road holds back from them
    // until their hand-over, which follows once the routes are in place.
    struct HandOver {
        rtps::EntityId writer;
        WriterSlotRef slot;
        std::shared_ptr<LocalDelivery> delivery;
        rtps::EntityId reader;
    };
    std::vector<HandOver> hand_overs;
    for (const auto& [w, wslot] : writers) {
        if (!is_durable(w.durability_kind)) continue;
        const auto it = fresh.find(w.id);
        if (it == fresh.end()) continue;
        std::shared_ptr<LocalDelivery> delivery;
        if (auto s = wslot->lock()) delivery = (*s)->local_delivery;
        if (!delivery) continue;
        for (const auto& r : it->second) {
            if (routed(current, w.id, r)) continue;
            if (auto state = delivery->lock()) {
                (*state)->handed_over[r] = LocalDeliveryState::REPLAY_PENDING;
                hand_overs.push_back(HandOver{w.id, wslot, delivery, r});
            }
        }
    }

    bool changed = false;
    {
        auto guard = routes->lock();
        if (!guard) {
            // The old routes stay; nothing is handed over.
            for (const auto& h : hand_overs) {
                if (auto state = h.delivery->lock()) (*state)->handed_over.erase(h.reader);
            }
            return;
        }
        changed = **guard != fresh;
        **guard = std::move(fresh);
    }
    if (changed) match_event->broadcast();
    for (const auto& h : hand_overs) hand_over_history(*this, h.writer, h.slot, h.reader, *h.delivery);
}

void deliver_to_routed_readers(DcpsRuntime& rt, const rtps::EntityId& writer, LocalDelivery& delivery,
                               rtps::SequenceNumber sn, const UserSample& item) {
    thread_local std::vector<rtps::EntityId> readers;
    readers.clear();
    {
        auto guard = rt.routes->read();
        if (!guard) return;
        const auto it = (*guard)->find(writer);
        if (it == (*guard)->end()) return;
    }
    auto state = delivery.lock();
    if (!state) return;
    // Read again under the hand-over lock: a reader routed from now on is
    // either in this list or waits for its hand-over, which will carry `sn`.
    {
        auto guard = rt.routes->read();
        if (!guard) return;
        const auto it = (*guard)->find(writer);
        if (it == (*guard)->end()) return;
        readers.assign(it->second.begin(), it->second.end());
    }
    for (const auto& reader_id : readers) {
        const auto handed = (*state)->handed_over.find(reader_id);
        if (handed != (*state)->handed_over.end() && sn <= handed->second) continue;
        const auto reader = rt.reader_slot(reader_id);
        if (!reader) continue;
        std::optional<UserSampleSender> tx;
        SampleCallback callback;
        {
            auto r = reader->lock();
            if (!r) continue;
            if ((*r)->sample_callback) {
                callback = (*r)->sample_callback;
            } else {
                tx = (*r)->sample_tx;
            }
        }
        if (callback) {
            if (const auto* data = item.data(); data && data->payload) {
                callback(std::span<const std::uint8_t>(*data->payload).subspan(data->start, data->end - data->start));
            }
            continue;
        }
        // A reader that is gone drops it.
        if (tx) (void)tx->send(item);
    }
}

}  // namespace kaldrin::dcps
