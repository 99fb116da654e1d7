// The write road of a local user writer: write, dispose and unregister.
#include <algorithm>
#include <array>

#include "dcps/runtime/phase_timing.hpp"
#include "dcps/runtime/routes.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/tick_due.hpp"
#include "dcps/runtime/user_roads.hpp"

namespace kaldrin::dcps {

namespace {

using Clock = std::chrono::steady_clock;

// Small samples are framed on the stack; larger ones go to the writer engine
// as header and body, which it joins in the buffer it keeps.
constexpr std::size_t SMALL_FRAME = 1536;
// Sample sizes travel as 32-bit numbers.
constexpr std::uint64_t LARGEST_FRAME = 0xFFFFFFFFull;

std::uint64_t ns_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}

// Adds the call's time to the write totals on every return, when timing is on.
class WriteTiming {
public:
    WriteTiming() : on_(phase_timing_enabled()) {
        if (on_) start_ = mark_ = Clock::now();
    }
    ~WriteTiming() {
        if (!on_) return;
        auto& c = phase_counters();
        c.write_user_ns.fetch_add(ns_since(start_), std::memory_order_relaxed);
        c.write_user_calls.fetch_add(1, std::memory_order_relaxed);
    }
    WriteTiming(const WriteTiming&) = delete;
    WriteTiming& operator=(const WriteTiming&) = delete;
    // Ends sub-phase `i` (0 slot lookup, 1 lock, 2 write and framing, 3 dispatch).
    void phase(std::size_t i) {
        if (!on_) return;
        const auto now = Clock::now();
        phase_counters().write_sub_ns[i].fetch_add(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark_).count()),
            std::memory_order_relaxed);
        mark_ = now;
    }

private:
    bool on_;
    Clock::time_point start_{};
    Clock::time_point mark_{};
};

// How long a blocked write waits for an acknowledgement before it asks the
// readers again.
constexpr auto ACK_WAIT_SLICE = std::chrono::milliseconds(20);

// Whether a write of `size` octets must wait before it may store its sample:
// a reliable KEEP_ALL writer with a reliable reader that has not acknowledged
// the oldest sample of a full history (storing would drop what that reader
// may still need repaired), or that lags so far behind that the samples in
// flight to it would pass the octet budget. Readers of runtimes in this
// process are handed every datagram directly, so the octet budget does not
// apply to them; a full history holds the writer back for them too (a reader
// whose own history is full leaves samples unacknowledged until it has room).
bool waits_for_acknowledgements(const UserWriterSlot& w, std::span<const std::shared_ptr<DcpsRuntime>> peers,
                                std::size_t size) {
    if (!w.reliable || !w.keep_all) return false;
    const auto& history = w.writer.history();
    const auto oldest = history.min_sn();
    if (!oldest) return false;
    const auto limit = history.history_limit();
    const std::uint64_t room = limit.kind == rtps::HistoryLimit::Kind::KeepLast ? limit.depth : history.max_samples();
    const bool full = history.size() >= room;
    const rtps::SequenceNumber last = w.writer.last_sequence_number();
    const std::uint64_t per_sample = std::max<std::uint64_t>(size, 1);
    for (const auto& proxy : w.writer.reader_proxies()) {
        if (!proxy.reliable) continue;
        const bool holds_oldest = proxy.highest_acked < *oldest;
        const std::uint64_t in_flight =
            last > proxy.highest_acked ? static_cast<std::uint64_t>(last - proxy.highest_acked) : 0;
        const bool over_budget = in_flight > 0 && in_flight * per_sample > UNACKED_OCTETS_BUDGET;
        if (full && holds_oldest) return true;
        if (!over_budget) continue;
        const bool in_process = std::any_of(peers.begin(), peers.end(), [&](const std::shared_ptr<DcpsRuntime>& p) {
            return p->guid_prefix == proxy.remote_reader_guid.prefix;
        });
        if (!in_process) return true;
    }
    return false;
}

// Starts (or goes on with) a wait of a write for acknowledgements: asks
// the readers that lag for them now (the datagrams to send, without the slot
// lock) and gives the time to wait until; a timeout once max_blocking_time
// passed since the wait began (`give_up`).
DdsResult<Clock::time_point> ask_for_acknowledgements(DcpsRuntime& rt, UserWriterSlot& w,
                                                      std::optional<Clock::time_point>& give_up,
                                                      std::vector<rtps::OutboundDatagram>& datagrams) {
    if (!give_up) give_up = foundation::deadline_after(Clock::now(), foundation::Duration::from_nanos(w.max_blocking_ns));
    const auto at = Clock::now();
    if (w.max_blocking_ns == 0 || (give_up && at >= *give_up)) return std::unexpected(DdsError::timeout());
    w.writer.solicit_acknowledgements();
    if (auto out = w.writer.tick(rt.protocol_now())) datagrams = std::move(*out);
    auto until = at + ACK_WAIT_SLICE;
    if (give_up && *give_up < until) until = *give_up;
    return until;
}

// Whether the writer's readers hold back its next change of `size` octets:
// a reader of this runtime without room for it (then named in
// `full_reader`), or readers that must acknowledge first. Held back: the
// time to wait until, with the laggards asked (`datagrams`); Timeout once
// max_blocking_time passed since the wait began. Not held back: nullopt.
DdsResult<std::optional<Clock::time_point>> held_back(DcpsRuntime& rt, const rtps::Guid& writer_guid,
                                                      UserWriterSlot& w,
                                                      std::span<const std::shared_ptr<DcpsRuntime>> peers,
                                                      std::size_t size, std::optional<Clock::time_point>& give_up,
                                                      std::vector<rtps::OutboundDatagram>& datagrams,
                                                      DeferredCalls& deferred,
                                                      std::optional<UserSampleSender>& full_reader) {
    full_reader = routed_reader_to_wait_for(writer_guid, w, deferred);
    if (!full_reader && !waits_for_acknowledgements(w, peers, size)) return std::nullopt;
    auto asked = ask_for_acknowledgements(rt, w, give_up, datagrams);
    if (!asked) return std::unexpected(asked.error());
    return *asked;
}

std::uint64_t ack_generation(RuntimeEvent& event) {
    auto guard = event.generation.lock();
    return guard ? **guard : 0;
}

// Waits until the event moves past `seen` or `until`; true when it moved.
bool wait_ack_event(RuntimeEvent& event, std::uint64_t seen, Clock::time_point until) {
    auto guard = event.generation.lock();
    if (!guard) return false;
    return event.changed.wait_until(guard->native(), until, [&] { return **guard != seen; });
}

// One wait of a write (or lifecycle change) held back by its readers: the
// solicited HEARTBEATs in `datagrams` go out, then, without the slot lock,
// the wait for room in `full_reader` (a reader of this runtime) or for the
// next acknowledgement, until `until`. False when `check` says stop.
bool wait_for_readers(DcpsRuntime& rt, const WriterSlotRef& slot, std::vector<rtps::OutboundDatagram>& datagrams,
                      std::span<const std::shared_ptr<DcpsRuntime>> peers,
                      const std::optional<UserSampleSender>& full_reader, std::uint64_t seen,
                      Clock::time_point until, const foundation::WaitCheck& check) {
    if (!datagrams.empty()) {
        send_and_hand_off(rt, datagrams, peers, true);
        if (auto again = slot->lock()) recycle_datagrams((*again)->writer, datagrams);
        datagrams.clear();
    }
    // Asked again after every acknowledgement that left the oldest sample
    // unacknowledged too: the reader then asked for repairs, which went
    // out at once, and acknowledges them only when asked.
    if (full_reader) {
        (void)full_reader->wait_for_room(until);
    } else {
        (void)wait_ack_event(*rt.ack_event, seen, until);
    }
    return !(check && check());
}

// Records the arrival of a routed sample at each of `readers` (slot by
// slot, with no other lock held). Returns whether one of them has a
// deadline, which the tick must then look at again.
bool note_local_arrivals(DcpsRuntime& rt, const std::vector<rtps::EntityId>& readers, foundation::Duration now) {
    bool deadline = false;
    for (const auto& id : readers) {
        const auto slot = rt.reader_slot(id);
        if (!slot) continue;
        auto s = slot->lock();
        if (!s) continue;
        UserReaderSlot& r = **s;
        r.last_arrival = now;
        deadline = deadline || r.deadline_ns != 0;
    }
    return deadline;
}

}  // namespace

DdsResult<void> DcpsRuntime::write_user_sample_borrowed(const rtps::EntityId& writer,
                                                        std::span<const std::uint8_t> payload,
                                                        const std::optional<rtps::KeyHash>& instance,
                                                        const foundation::WaitCheck& check) {
    WriteTiming timing;
    auto now = protocol_now();
    const auto slot = writer_slot(writer);
    if (!slot) return std::unexpected(DdsError::bad_parameter("unknown writer entity id"));
    timing.phase(0);
    if (payload.size() > LARGEST_FRAME - 4) return std::unexpected(DdsError::wire_error("user payload framing"));

    std::vector<rtps::OutboundDatagram> datagrams;
    DeferredCalls deferred;
    // The readers of this runtime the sample was routed to.
    std::vector<rtps::EntityId> routed;
    bool timed = false;
    // When the writer next has a HEARTBEAT of its own due after this write.
    std::optional<foundation::Duration> due;
    const auto peers = in_process_peers(*this);
    std::optional<Clock::time_point> give_up;
    for (;;) {
        const std::uint64_t seen = ack_generation(*ack_event);
        Clock::time_point until{};
        // A routed reader whose history is full: a reliable KEEP_ALL writer
        // waits for room in it as it waits for a remote reader's
        // acknowledgement.
        std::optional<UserSampleSender> full_reader;
        {
            auto s = slot->lock();
            if (!s) return std::unexpected(DdsError::precondition_not_met("user_writer slot poisoned"));
            timing.phase(1);
            UserWriterSlot& w = **s;
            // A full history whose oldest sample a reader still needs, or a
            // full reader of this runtime: wait for acknowledgements (the
            // receive thread raises ack_event) or room, without the slot lock.
            auto held = held_back(*this, rtps::Guid{guid_prefix, writer}, w, peers, payload.size() + 4, give_up,
                                  datagrams, deferred, full_reader);
            if (!held) return std::unexpected(held.error());
            if (*held) {
                until = **held;
            } else {
                w.last_write = now;
                // A write also shows a manually asserted writer alive.
                if (w.liveliness_kind != LIVELINESS_AUTOMATIC) w.last_liveliness_assert = now;
                const auto header = encapsulation_header(w.data_representation, config, w.extensibility);
                rtps::OutboundResult written;
                if (payload.size() + 4 <= SMALL_FRAME) {
                    std::array<std::uint8_t, SMALL_FRAME> frame;
                    std::copy(header.begin(), header.end(), frame.begin());
                    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
                    written = w.writer.write(std::span<const std::uint8_t>(frame.data(), payload.size() + 4), {},
                                             instance);
                } else {
                    // A large sample is joined to its header only in the writer's own
                    // history buffer: no frame copy of it on the way.
                    written = w.writer.write(header, payload, instance);
                }
                if (!written) return std::unexpected(DdsError::wire_error("user writer encode"));
                datagrams = std::move(*written);
                timed = w.deadline_ns != 0 || w.lifespan_ns != 0 || w.lease_ns != 0;
                due = writer_due_after_write(w.writer, now);
                if (w.lifespan_ns != 0) {
                    if (const auto newest = w.writer.history().max_sn())
                        w.lifespan_queue.push_back(LifespanEntry{*newest, now});
                }
                // The readers of this runtime are fed from the history, under
                // the writer's lock: in the order of the sequence numbers.
                if (!w.routed_readers.empty()) {
                    routed.reserve(w.routed_readers.size());
                    for (const auto& reader : w.routed_readers) routed.push_back(reader.id);
                    feed_routed_readers(rtps::Guid{guid_prefix, writer}, w, deferred);
                }
                break;
            }
        }
        if (!wait_for_readers(*this, slot, datagrams, peers, full_reader, seen, until, check)) {
            return std::unexpected(DdsError::timeout());
        }
        now = protocol_now();
    }
    timing.phase(2);

    send_and_hand_off(*this, datagrams, peers, true);
    timing.phase(3);
    if (!datagrams.empty()) {
        // The sent buffers go back to the writer for its next datagrams.
        if (auto s = slot->lock()) recycle_datagrams((*s)->writer, datagrams);
    }
    for (const auto& call : deferred) call();
    // A routed sample arrives at its readers now, as one from the network
    // would: their requested deadlines run from here.
    if (!routed.empty() && note_local_arrivals(*this, routed, now)) timed = true;
    // The sample went out to every reader in step; the HEARTBEAT that lets a
    // reader that lost it ask again comes from the tick, a period after the
    // write (or earlier, when one was already planned), and the tick is
    // woken only when it sleeps past that: a streaming writer wakes it about
    // once a period, not with every write. A writer with a deadline,
    // lifespan or lease wakes the tick every time: the write moves when its
    // checks fall due.
    if (timed) {
        raise_tick_wake();
    } else {
        wake_tick_for(due);
    }
    return {};
}

DdsResult<void> DcpsRuntime::write_user_lifecycle(const rtps::EntityId& writer, const rtps::KeyHash& key_hash,
                                                  std::uint32_t status_bits, std::span<const std::uint8_t> key_holder,
                                                  const foundation::WaitCheck& check) {
    const auto slot = writer_slot(writer);
    if (!slot) return std::unexpected(DdsError::bad_parameter("unknown writer entity id"));
    std::vector<rtps::OutboundDatagram> datagrams;
    DeferredCalls deferred;
    const auto peers = in_process_peers(*this);
    std::optional<Clock::time_point> give_up;
    std::optional<foundation::Duration> due;
    for (;;) {
        const std::uint64_t seen = ack_generation(*ack_event);
        Clock::time_point until{};
        std::optional<UserSampleSender> full_reader;
        {
            auto s = slot->lock();
            if (!s) return std::unexpected(DdsError::precondition_not_met("user_writer slot poisoned"));
            UserWriterSlot& w = **s;
            const auto key = key_only_payload(encapsulation_header(w.data_representation, config, w.extensibility),
                                              key_holder);
            // A lifecycle change takes a place in the history like a sample:
            // a full KEEP_ALL history or a full reader of this runtime holds
            // it back the same way.
            auto held = held_back(*this, rtps::Guid{guid_prefix, writer}, w, peers, 16 + key.size(), give_up,
                                  datagrams, deferred, full_reader);
            if (!held) return std::unexpected(held.error());
            if (*held) {
                until = **held;
            } else {
                auto written = w.writer.write_lifecycle(key_hash, status_bits, key);
                if (!written) return std::unexpected(DdsError::wire_error("user writer lifecycle encode"));
                datagrams = std::move(*written);
                due = writer_due_after_write(w.writer, protocol_now());
                // Readers of this runtime get it from their route, in order
                // with the writer's samples: a dispose reaches every reader a
                // write does.
                feed_routed_readers(rtps::Guid{guid_prefix, writer}, w, deferred);
                break;
            }
        }
        if (!wait_for_readers(*this, slot, datagrams, peers, full_reader, seen, until, check)) {
            return std::unexpected(DdsError::timeout());
        }
    }
    // In-process readers get it at once like a sample.
    send_and_hand_off(*this, datagrams, peers, false);
    if (!datagrams.empty()) {
        if (auto s = slot->lock()) recycle_datagrams((*s)->writer, datagrams);
    }
    for (const auto& call : deferred) call();
    wake_tick_for(due);
    return {};
}

}  // namespace kaldrin::dcps
