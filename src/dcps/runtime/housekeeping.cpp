// Housekeeping: the time-driven bookkeeping of the local user endpoints that
// no datagram triggers. On the tick thread, as the scheduler's second timer
// event (or after every fixed-sleep tick):
//   1. offered deadlines: a writer that has not written for a whole DEADLINE
//      period counts one miss, and the next period runs from that miss;
//   2. requested deadlines: the same for a reader and its received samples;
//   3. lifespans: changes whose LIFESPAN has passed leave the writer's
//      history, oldest first;
//   4. liveliness: a writer with a finite LIVELINESS lease that was not shown
//      alive for a whole lease counts one loss (AUTOMATIC: by its writes;
//      the manual kinds: by their assertions, which writes and, for
//      MANUAL_BY_PARTICIPANT, the participant's assert_liveliness make);
//   5. remote writers' liveliness, for EXCLUSIVE readers: a matched remote
//      writer with a finite lease not shown alive for a whole lease
//      (AUTOMATIC: by any datagram of its participant; MANUAL_BY_PARTICIPANT:
//      by its participant's manual assertions, that is a participant
//      message of the manual kind, a sample or a liveliness HEARTBEAT of one
//      of its MANUAL_BY_PARTICIPANT writers; MANUAL_BY_TOPIC: by its own
//      samples and liveliness HEARTBEATs) is lost, and the
//      reader's data reader releases the ownership it held, so the
//      next-strongest live writer's samples pass; once heard again it takes
//      the ownership back with its next sample.
// A missed deadline is not a write and a lost liveliness is not one either:
// neither moves the writer's last write, so a writer that stopped writing
// keeps counting both. Each slot is handled under its own lock, alone; a
// poisoned slot is skipped until the next run.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"

namespace kaldrin::dcps {

namespace {

using foundation::Duration;

constexpr std::uint64_t NEVER = UINT64_MAX;

std::uint64_t ns(Duration d) noexcept { return d.as_nanos_saturating(); }
std::uint64_t plus(std::uint64_t a, std::uint64_t b) noexcept { return a > NEVER - b ? NEVER : a + b; }
// n - t, or 0 when t lies after n.
std::uint64_t since(std::uint64_t n, std::uint64_t t) noexcept { return t > n ? 0 : n - t; }
void count(std::uint64_t& counter) noexcept {
    if (counter != NEVER) ++counter;
}

// The earliest time a pass has something to do next.
struct NextDue {
    std::optional<std::uint64_t> at;
    void offer(std::uint64_t t) noexcept {
        if (!at || t < *at) at = t;
    }
};

void offered_deadline(UserWriterSlot& w, Duration now, NextDue& next) {
    if (w.deadline_ns == 0 || !w.last_write) return;
    const std::uint64_t n = ns(now);
    std::uint64_t base = ns(*w.last_write);
    if (w.deadline_missed_at) base = std::max(base, ns(*w.deadline_missed_at));
    if (since(n, base) >= w.deadline_ns) {
        count(w.offered_deadline_missed);
        w.deadline_missed_at = now;
        base = n;
    }
    next.offer(plus(base, w.deadline_ns));
}

void requested_deadline(UserReaderSlot& r, Duration now, NextDue& next) {
    if (r.deadline_ns == 0 || !r.last_arrival) return;
    const std::uint64_t n = ns(now);
    std::uint64_t base = ns(*r.last_arrival);
    if (since(n, base) >= r.deadline_ns) {
        count(r.requested_deadline_missed);
        r.last_arrival = now;
        base = n;
    }
    next.offer(plus(base, r.deadline_ns));
}

void lifespan(UserWriterSlot& w, Duration now, NextDue& next) {
    if (w.lifespan_ns == 0 || w.lifespan_queue.empty()) return;
    const std::uint64_t n = ns(now);
    std::optional<rtps::SequenceNumber> expired;
    while (!w.lifespan_queue.empty() && since(n, ns(w.lifespan_queue.front().written_at)) >= w.lifespan_ns) {
        expired = w.lifespan_queue.front().sequence_number;
        w.lifespan_queue.pop_front();
    }
    if (expired) (void)w.writer.history().remove_up_to(*expired);
    if (!w.lifespan_queue.empty()) next.offer(plus(ns(w.lifespan_queue.front().written_at), w.lifespan_ns));
}

void liveliness(UserWriterSlot& w, Duration now, NextDue& next) {
    if (w.lease_ns == 0) return;
    std::optional<Duration> reference;
    if (w.liveliness_kind == LIVELINESS_AUTOMATIC) {
        // Alive by its writes; a writer that never wrote is never lost. A
        // loss restarts the lease from the loss.
        if (!w.last_write) return;
        reference = *w.last_write;
        if (w.last_liveliness_assert) reference = std::max(*reference, *w.last_liveliness_assert);
    } else {
        reference = w.last_liveliness_assert;
    }
    if (!reference) return;
    const std::uint64_t n = ns(now);
    std::uint64_t base = ns(*reference);
    if (since(n, base) >= w.lease_ns) {
        count(w.liveliness_lost);
        w.last_liveliness_assert = now;
        base = n;
    }
    next.offer(plus(base, w.lease_ns));
}

void remote_writer_liveliness(UserReaderSlot& r, const std::map<rtps::GuidPrefix, HeardFrom>& heard, Duration now,
                              NextDue& next) {
    const std::uint64_t n = ns(now);
    for (auto& [guid, w] : r.writer_liveliness) {
        if (w.lease_ns == 0) continue;
        std::uint64_t base = ns(w.since);
        if (const auto it = heard.find(guid.prefix); it != heard.end()) {
            if (w.kind == LIVELINESS_AUTOMATIC) base = std::max(base, ns(it->second.any));
            if (w.kind == LIVELINESS_MANUAL_BY_PARTICIPANT) base = std::max(base, ns(it->second.manual));
        }
        const bool expired = since(n, base) >= w.lease_ns;
        if (expired && !w.lost) {
            w.lost = true;
            if (r.departed_writers.size() >= UserReaderSlot::MAX_DEPARTED_WRITERS) r.departed_writers.pop_front();
            r.departed_writers.push_back(guid);
        } else if (!expired) {
            w.lost = false;
        }
        if (!expired) next.offer(plus(base, w.lease_ns));
    }
}

template <class Ref, class Check>
void each_slot(const std::vector<std::pair<rtps::EntityId, Ref>>& slots, Duration now, NextDue& next, Check check) {
    for (const auto& [id, slot] : slots) {
        auto guard = slot->lock();
        if (!guard) continue;
        check(**guard, now, next);
    }
}

}  // namespace

std::optional<std::uint64_t> tick_housekeep(DcpsRuntime& rt, Duration now) {
    NextDue next;
    each_slot(rt.writer_slots_snapshot(), now, next, offered_deadline);
    each_slot(rt.reader_slots_snapshot(), now, next, requested_deadline);
    each_slot(rt.writer_slots_snapshot(), now, next, lifespan);
    each_slot(rt.writer_slots_snapshot(), now, next, liveliness);
    if (!rt.follows_remote_liveliness.load(std::memory_order_relaxed)) return next.at;
    std::map<rtps::GuidPrefix, HeardFrom> heard;
    if (auto h = rt.heard_from.lock()) heard = **h;
    std::set<rtps::GuidPrefix> followed;
    each_slot(rt.reader_slots_snapshot(), now, next, [&](UserReaderSlot& r, Duration at, NextDue& due) {
        if (r.writer_liveliness.empty()) return;
        remote_writer_liveliness(r, heard, at, due);
        for (const auto& [guid, w] : r.writer_liveliness) {
            if (w.lease_ns != 0 && w.kind != LIVELINESS_MANUAL_BY_TOPIC) followed.insert(guid.prefix);
        }
    });
    // Only the participants of followed writers are listened for: what any
    // sender can name stays out, and departed ones leave.
    if (auto h = rt.heard_from.lock()) {
        std::erase_if(**h, [&](const auto& entry) { return !followed.contains(entry.first); });
        for (const auto& prefix : followed) (**h).try_emplace(prefix);
    }
    return next.at;
}

void note_heard_from(DcpsRuntime& rt, std::span<const std::uint8_t> datagram, Duration now) {
    if (!rt.follows_remote_liveliness.load(std::memory_order_relaxed)) return;
    if (datagram.size() < 20 || datagram[0] != 'R' || datagram[1] != 'T' || datagram[2] != 'P' || datagram[3] != 'S')
        return;
    rtps::GuidPrefix prefix;
    std::copy_n(datagram.begin() + 8, prefix.bytes.size(), prefix.bytes.begin());
    if (prefix == rt.guid_prefix) return;
    if (auto h = rt.heard_from.lock()) {
        if (const auto it = (**h).find(prefix); it != (**h).end()) it->second.any = std::max(it->second.any, now);
    }
}

void note_manual_liveliness(DcpsRuntime& rt, const rtps::GuidPrefix& participant, Duration now) {
    if (!rt.follows_remote_liveliness.load(std::memory_order_relaxed) || participant == rt.guid_prefix) return;
    if (auto h = rt.heard_from.lock()) {
        if (const auto it = (**h).find(participant); it != (**h).end())
            it->second.manual = std::max(it->second.manual, now);
    }
}

}  // namespace kaldrin::dcps
