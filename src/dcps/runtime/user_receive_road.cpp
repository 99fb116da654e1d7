#include "dcps/runtime/user_receive_road.hpp"

#include <chrono>

#include "cdr/key_hash.hpp"
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/matching.hpp"
#include "dcps/runtime/phase_timing.hpp"
#include "dcps/runtime/routes.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/tick_due.hpp"
#include "dcps/runtime/user_roads.hpp"
#include "dcps/services/shape_type.hpp"
#include "foundation/hash.hpp"

namespace kaldrin::dcps {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// The readers a submessage addresses: every reader for readerId zero.
void select_readers(DcpsRuntime& rt, const rtps::EntityId& reader_id, std::vector<ReaderSlotRef>& out) {
    out.clear();
    if (!reader_id.is_unknown()) {
        if (auto slot = rt.reader_slot(reader_id)) out.push_back(std::move(slot));
        return;
    }
    auto map = rt.reader_slots->read();
    if (!map) return;
    for (const auto& [id, slot] : **map) out.push_back(slot);
}

void send_replies(DcpsRuntime& rt, std::vector<rtps::OutboundDatagram>& replies) {
    for (const auto& d : replies) send_user_datagram(rt, d, false);
}

// At most one item per released sample: a data sample with a known
// representation, or a lifecycle change.
void convert(const UserReaderSlot& slot, std::vector<rtps::DeliveredSample>& delivered, std::vector<UserSample>& out) {
    for (auto& d : delivered) {
        if (d.kind == rtps::ChangeKind::Alive) {
            if (!d.payload || !is_known_encapsulation(*d.payload)) continue;
            const auto strength = slot.writer_strengths.find(d.writer_guid);
            const bool xcdr2 = is_xcdr2_encapsulation(*d.payload);
            const std::size_t end = d.payload->size();
            out.push_back(UserSample{UserSample::Data{d.writer_guid,
                                                      strength == slot.writer_strengths.end() ? 0 : strength->second,
                                                      std::move(d.payload), 4, end, xcdr2}});
            continue;
        }
        UserSample::Lifecycle l;
        l.kind = d.kind;
        if (d.key_hash) {
            l.key_hash = *d.key_hash;
        } else {
            const std::span<const std::uint8_t> payload =
                d.payload ? std::span<const std::uint8_t>(*d.payload) : std::span<const std::uint8_t>();
            l.key_hash = key_hash_of_serialized_key(slot.type_name, slot.keyed, payload);
        }
        out.push_back(UserSample{l});
    }
}

enum class ReaderInput { Data, DataFrag, Heartbeat, Gap };

template <class Submessage>
void handle_for_readers(DcpsRuntime& rt, const rtps::GuidPrefix& source, const Submessage& sub, ReaderInput input,
                        foundation::Duration now, UserRoadScratch& scratch) {
    select_readers(rt, sub.reader_id, scratch.readers);
    bool participant_asserted = false;
    for (const auto& slot : scratch.readers) {
        scratch.delivered.clear();
        scratch.items.clear();
        scratch.replies.clear();
        {
            auto s = slot->lock();
            if (!s) continue;
            UserReaderSlot& r = **s;
            // The engine delivers no more than the reader's history has room
            // for; a reliable writer's other samples wait in it.
            r.reader.set_delivery_room(r.sample_tx.room());
            const std::uint64_t arrivals_before = r.reader.arrival_count();
            switch (input) {
                case ReaderInput::Data:
                    if constexpr (std::is_same_v<Submessage, rtps::DataSubmessage>) {
                        r.reader.handle_data(source, sub, scratch.delivered);
                    }
                    break;
                case ReaderInput::DataFrag:
                    if constexpr (std::is_same_v<Submessage, rtps::DataFragSubmessage>) {
                        r.reader.handle_data_frag(source, sub, now, scratch.delivered);
                    }
                    break;
                case ReaderInput::Heartbeat:
                    if constexpr (std::is_same_v<Submessage, rtps::HeartbeatSubmessage>) {
                        r.reader.handle_heartbeat(source, sub, now, scratch.delivered);
                    }
                    break;
                case ReaderInput::Gap:
                    if constexpr (std::is_same_v<Submessage, rtps::GapSubmessage>) {
                        r.reader.handle_gap(source, sub, scratch.delivered);
                    }
                    break;
            }
            convert(r, scratch.delivered, scratch.items);
            // A sample that arrived counts also when the reader's history had
            // no room for it and the engine holds it back.
            const bool arrived = r.reader.arrival_count() != arrivals_before;
            // A GAP releases held samples but is no sign of a live writer.
            if (arrived || (!scratch.items.empty() && input != ReaderInput::Gap)) {
                r.last_arrival = now;
                // The deadline check moves with the arrival.
                if (r.deadline_ns != 0) scratch.tick_wanted = true;
            }
            // A new sample, or a HEARTBEAT with the liveliness flag, shows a
            // manually asserted writer alive; one of a MANUAL_BY_PARTICIPANT
            // writer shows its whole participant alive.
            bool asserted = arrived;
            if constexpr (std::is_same_v<Submessage, rtps::HeartbeatSubmessage>) asserted = sub.liveliness_flag;
            if (asserted) {
                if (const auto it = r.writer_liveliness.find(rtps::Guid{source, sub.writer_id});
                    it != r.writer_liveliness.end()) {
                    it->second.since = now;
                    if (it->second.kind == LIVELINESS_MANUAL_BY_PARTICIPANT) participant_asserted = true;
                }
            }
            if (!scratch.items.empty()) {
                const std::uint64_t n = scratch.items.size();
                r.samples_received = r.samples_received > UINT64_MAX - n ? UINT64_MAX : r.samples_received + n;
            }
            if (r.reader.holding()) r.sample_tx.mark_held();
            r.sample_lost = r.reader.refused_count();
            if (input == ReaderInput::Heartbeat) {
                if (auto acks = r.reader.tick_outbound(now)) scratch.replies = std::move(*acks);
            }
            // Queued before the slot is unlocked: the engine released these
            // in sequence order, and another road (the in-process hand-off
            // beside the receive thread) may release the next ones as soon
            // as the lock is free; they must not overtake these on the
            // channel. Queuing never blocks and takes only the channel's
            // own lock.
            for (auto& item : scratch.items) (void)r.sample_tx.send(std::move(item));
        }
        send_replies(rt, scratch.replies);
    }
    scratch.readers.clear();
    if (participant_asserted) note_manual_liveliness(rt, source, now);
}

// Whether the writer's reader counts as matched (matching.hpp).
bool counted(const rtps::ReliableWriter& writer, const rtps::Guid& reader) {
    const auto* proxy = writer.reader_proxy(reader);
    return proxy != nullptr && counts_as_matched(*proxy);
}

// An ACKNACK or a NACK_FRAG of `reader` for a user writer: `handle` hands it
// to the engine. What it answers (repairs, the HEARTBEAT a reader's first
// word draws) is built under the same lock, before anything the application
// writes once it sees the reader matched; it leaves at once. A reader that
// comes to count as matched wakes the match waiters. False when the writer
// is gone.
template <class Handle>
bool handle_reader_word(DcpsRuntime& rt, const rtps::EntityId& writer_id, const rtps::Guid& reader,
                        foundation::Duration now, UserRoadScratch& scratch, Handle&& handle) {
    const auto slot = rt.writer_slot(writer_id);
    if (!slot) return false;
    scratch.replies.clear();
    std::optional<foundation::Duration> due;
    bool now_counted = false;
    {
        auto s = slot->lock();
        if (!s) return false;
        auto& writer = (*s)->writer;
        const bool was_counted = counted(writer, reader);
        handle(writer);
        now_counted = !was_counted && counted(writer, reader);
        if (auto out = writer.tick(now)) scratch.replies = std::move(*out);
        due = writer_due(writer);
    }
    // The answer moved the writer's next HEARTBEAT (a repair under way, the
    // normal pace back): the tick is woken when it sleeps past it.
    rt.wake_tick_for(due);
    if (!scratch.replies.empty()) {
        send_replies(rt, scratch.replies);
        if (auto s = slot->lock()) recycle_datagrams((*s)->writer, scratch.replies);
    }
    if (now_counted) rt.match_event->broadcast();
    return true;
}

// Returns whether an acknowledgement was handled.
bool handle_acknack(DcpsRuntime& rt, const rtps::GuidPrefix& source, const rtps::AckNackSubmessage& ack,
                    foundation::Duration now, UserRoadScratch& scratch) {
    const rtps::Guid reader{source, ack.reader_id};
    return handle_reader_word(rt, ack.writer_id, reader, now, scratch,
                              [&](rtps::ReliableWriter& w) { w.handle_acknack(reader, ack); });
}

// The requested fragments leave at once, as an ACKNACK's repairs do.
void handle_nackfrag(DcpsRuntime& rt, const rtps::GuidPrefix& source, const rtps::NackFragSubmessage& nack,
                     foundation::Duration now, UserRoadScratch& scratch) {
    const rtps::Guid reader{source, nack.reader_id};
    (void)handle_reader_word(rt, nack.writer_id, reader, now, scratch,
                             [&](rtps::ReliableWriter& w) { w.handle_nackfrag(reader, nack); });
}

// The road's own context for callers without one (the in-process hand-off on
// a writer's or matcher's thread). A nested call, should one ever happen,
// gets a fresh context.
struct ThreadRoad {
    UserRoadScratch scratch;
    bool busy = false;
};

}  // namespace

rtps::KeyHash key_hash_of_serialized_key(std::string_view type_name, bool keyed,
                                         std::span<const std::uint8_t> payload) {
    if (!keyed) return cdr::UNKEYED_KEY_HASH;
    if (type_name == ShapeType::TYPE_NAME) {
        if (auto color = ShapeType::decode_key_encapsulated(payload))
            return cdr::string_key_hash_and_holder(*color).hash;
    }
    const auto body = payload.size() >= 4 ? payload.subspan(4) : std::span<const std::uint8_t>();
    return foundation::md5(body);
}

void DcpsRuntime::resume_user_reader(const rtps::EntityId& reader) {
    const auto slot = reader_slot(reader);
    if (!slot) return;
    const auto now = protocol_now();
    std::vector<rtps::DeliveredSample> delivered;
    std::vector<UserSample> items;
    std::vector<rtps::OutboundDatagram> replies;
    {
        auto s = slot->lock();
        if (!s) return;
        UserReaderSlot& r = **s;
        r.reader.set_delivery_room(r.sample_tx.room());
        r.reader.release_held(now, delivered);
        convert(r, delivered, items);
        if (r.reader.holding()) r.sample_tx.mark_held();
        if (auto acks = r.reader.tick_outbound(now)) replies = std::move(*acks);
        for (auto& item : items) (void)r.sample_tx.send(std::move(item));
    }
    send_replies(*this, replies);
    // Writers of this runtime feed it what they kept back for it.
    feed_routed_reader(*this, reader);
}

void dispatch_user_datagram(DcpsRuntime& rt, const rtps::ParsedDatagram& parsed, foundation::Duration now,
                            UserRoadScratch& scratch) {
    const auto& source = parsed.guid_prefix;
    bool acknowledged = false;
    // What another participant on our locators was sent is not ours.
    parsed.for_each_addressed(rt.guid_prefix, [&](const rtps::ParsedSubmessage& sub) {
        if (const auto* data = std::get_if<rtps::DataSubmessage>(&sub)) {
            handle_for_readers(rt, source, *data, ReaderInput::Data, now, scratch);
        } else if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&sub)) {
            handle_for_readers(rt, source, *frag, ReaderInput::DataFrag, now, scratch);
        } else if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub)) {
            handle_for_readers(rt, source, *hb, ReaderInput::Heartbeat, now, scratch);
        } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&sub)) {
            handle_for_readers(rt, source, *gap, ReaderInput::Gap, now, scratch);
        } else if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub)) {
            acknowledged = handle_acknack(rt, source, *ack, now, scratch) || acknowledged;
        } else if (const auto* nack = std::get_if<rtps::NackFragSubmessage>(&sub)) {
            handle_nackfrag(rt, source, *nack, now, scratch);
        }
    });
    if (acknowledged) rt.ack_event->broadcast();
}

UserRoadTiming::UserRoadTiming() : on_(phase_timing_enabled()) {
    if (on_) start_ = decoded_ = Clock::now();
}

void UserRoadTiming::decoded() {
    if (!on_) return;
    decoded_ = Clock::now();
    phase_counters().handle_sub_ns[0].fetch_add(ns_between(start_, decoded_), std::memory_order_relaxed);
}

UserRoadTiming::~UserRoadTiming() {
    if (!on_) return;
    const auto end = Clock::now();
    auto& c = phase_counters();
    c.handle_sub_ns[1].fetch_add(ns_between(decoded_, end), std::memory_order_relaxed);
    c.handle_user_ns.fetch_add(ns_between(start_, end), std::memory_order_relaxed);
    c.handle_user_calls.fetch_add(1, std::memory_order_relaxed);
}

bool carries_type_lookup(const rtps::ParsedDatagram& datagram) noexcept {
    for (const auto& sub : datagram.submessages) {
        const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
        if (data == nullptr) continue;
        if (data->reader_id == rtps::ENTITYID_TL_SVC_REQ_READER ||
            data->reader_id == rtps::ENTITYID_TL_SVC_REPLY_READER) {
            return true;
        }
    }
    return false;
}

void handle_user_datagram(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                          foundation::Duration now) {
    UserRoadTiming timing;
    thread_local ThreadRoad road;
    std::unique_ptr<UserRoadScratch> nested;
    UserRoadScratch* scratch = &road.scratch;
    if (road.busy) {
        nested = std::make_unique<UserRoadScratch>();
        scratch = nested.get();
    }
    road.busy = true;
    note_heard_from(*rt, datagram, now);
    const auto parsed = scratch->decoder.decode(datagram);
    timing.decoded();
    scratch->tick_wanted = false;
    if (parsed) dispatch_user_datagram(*rt, **parsed, now, *scratch);
    if (!nested) road.busy = false;
    if (scratch->tick_wanted) rt->raise_tick_wake();
}

}  // namespace kaldrin::dcps
