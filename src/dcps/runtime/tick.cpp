#include "dcps/runtime/tick.hpp"

#include <chrono>
#include <set>

#include "dcps/runtime/participant_departure.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/tick_due.hpp"
#include "dcps/runtime/type_lookup_service.hpp"

namespace kaldrin::dcps {

namespace {

using foundation::Duration;

Instant clock_now() { return std::chrono::steady_clock::now(); }

// The discovered participants that our periodic announcements and
// liveliness pulses reach at their own locators: each one that answers (a
// SEDP reader of it acknowledged our SEDP writers), and each one we have no
// SEDP reader of to tell by. One that never answered had our announcement
// when we discovered it and then gets only every UNANSWERED_ANNOUNCE_EVERY-th
// periodic one until it does: an announcement of a participant that does not
// exist, with someone else's locators, does not buy that someone a steady
// stream from us, while a peer that discovers by unicast only and lost our
// first answer still learns of us (the group and the initial peers hear
// every announcement).
constexpr std::uint32_t UNANSWERED_ANNOUNCE_EVERY = 6;

std::vector<discovery::DiscoveredParticipant> answering_participants(const std::shared_ptr<DcpsRuntime>& rt) {
    auto participants = rt->discovered_participants();
    std::set<rtps::GuidPrefix> proxied;
    std::set<rtps::GuidPrefix> answered;
    if (auto sedp = rt->sedp->lock()) {
        for (const rtps::ReliableWriter* w : {&(*sedp)->publications_writer().writer(), &(*sedp)->subscriptions_writer()}) {
            for (const auto& proxy : w->reader_proxies()) {
                proxied.insert(proxy.remote_reader_guid.prefix);
                if (proxy.answered) answered.insert(proxy.remote_reader_guid.prefix);
            }
        }
    }
    std::erase_if(participants, [&](const discovery::DiscoveredParticipant& p) {
        return proxied.contains(p.sender_prefix) && !answered.contains(p.sender_prefix);
    });
    return participants;
}

void announce_spdp(const std::shared_ptr<DcpsRuntime>& rt, TickState& state) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (auto beacon = rt->spdp_beacon.lock()) {
        auto encoded = (*beacon)->serialize();
        if (encoded) bytes = std::move(*encoded);
    }
    if (bytes) {
        // The multicast switch of the configuration is not consulted.
        (void)rt->mc_tx->send(state.spdp_multicast_locator, *bytes);
        send_to_known(*rt->mc_tx, rt->config.initial_peers, *bytes);
        const bool to_everyone = state.spdp_announcements % UNANSWERED_ANNOUNCE_EVERY == 0;
        const auto participants = to_everyone ? rt->discovered_participants() : answering_participants(rt);
        send_to_known(*rt->metatraffic, wlp_unicast_targets(participants), *bytes);
        rt->spdp_announcements_sent.fetch_add(1, std::memory_order_relaxed);
    }
    // A poisoned beacon or a failed encoding still counts as an attempt and
    // moves the schedule on.
    if (state.spdp_announcements != UINT32_MAX) ++state.spdp_announcements;
    const bool fast =
        state.spdp_announcements < rt->config.initial_announce_count && rt->discovered_participants().empty();
    const Duration period = fast ? rt->config.initial_announce_period : rt->config.spdp_announce_period;
    const auto next = foundation::deadline_after(clock_now(), period);
    state.next_spdp_at = next ? *next : Instant::max();
}

void tick_sedp(const std::shared_ptr<DcpsRuntime>& rt, Duration now, EarliestDue& due) {
    std::vector<rtps::OutboundDatagram> out;
    if (auto sedp = rt->sedp->lock()) {
        auto result = (*sedp)->tick(now);
        if (result) out = std::move(*result);
        due.offer(sedp_due(**sedp));
    }
    send_datagrams(*rt->metatraffic, out);
}

void poll_secure(const std::shared_ptr<DcpsRuntime>& rt, Duration now, EarliestDue& due) {
    const auto stack = rt->security_builtin_snapshot();
    if (!stack) return;
    // The secure stack is polled every tick period.
    due.offer(now);
    std::vector<rtps::OutboundDatagram> out;
    if (auto guard = stack->lock()) {
        auto result = (*guard)->poll(now);
        if (result) out = std::move(*result);
    }
    send_datagrams(*rt->metatraffic, out);
}

void tick_liveliness(const std::shared_ptr<DcpsRuntime>& rt, const TickState& state, Duration now,
                     EarliestDue& due) {
    std::optional<std::vector<std::uint8_t>> pulse;
    if (auto wlp = rt->wlp->lock(); wlp && **wlp) {
        auto result = (**wlp)->tick(now);
        if (result && *result) pulse = std::move(**result);
        due.offer((**wlp)->next_due());
    }
    if (!pulse) return;
    (void)rt->mc_tx->send(state.spdp_multicast_locator, *pulse);
    send_to_known(*rt->metatraffic, wlp_unicast_targets(answering_participants(rt)), *pulse);
}

void tick_user_writers(const std::shared_ptr<DcpsRuntime>& rt, Duration now, EarliestDue& due) {
    std::vector<rtps::OutboundDatagram> out;
    for (const auto& [id, slot] : rt->writer_slots_snapshot()) {
        auto guard = slot->lock();
        if (!guard) continue;
        auto result = (*guard)->writer.tick(now);
        due.offer(writer_due((*guard)->writer));
        if (!result) continue;
        for (auto& d : *result) out.push_back(std::move(d));
    }
    send_datagrams(*rt->user_unicast, out);
}

void tick_user_readers(const std::shared_ptr<DcpsRuntime>& rt, Duration now, EarliestDue& due) {
    std::vector<rtps::OutboundDatagram> out;
    for (const auto& [id, slot] : rt->reader_slots_snapshot()) {
        auto guard = slot->lock();
        if (!guard) continue;
        auto result = (*guard)->reader.tick_outbound(now);
        due.offer(reader_due((*guard)->reader));
        if (!result) continue;
        for (auto& d : *result) out.push_back(std::move(d));
    }
    send_datagrams(*rt->user_unicast, out);
}

}  // namespace

TickState TickState::for_runtime(const DcpsRuntime& rt) {
    TickState s;
    s.next_spdp_at = clock_now();
    std::uint32_t port = 7400u + 250u * static_cast<std::uint32_t>(rt.domain_id);
    if (port > 65535u) port = 7400u;
    s.spdp_multicast_locator = rtps::Locator::with_ipv4(rtps::LocatorKind::UdpV4, rt.config.spdp_multicast_group, port);
    return s;
}

void send_to_known(transport::Transport& via, std::span<const rtps::Locator> targets,
                   std::span<const std::uint8_t> bytes) {
    for (const auto& target : targets) {
        if (is_known_locator_kind(target.kind)) (void)via.send(target, bytes);
    }
}

void send_datagrams(transport::Transport& via, std::span<const rtps::OutboundDatagram> datagrams) {
    for (const auto& d : datagrams) send_to_known(via, d.target_locators(), d.bytes);
}

void run_tick_iteration(const std::shared_ptr<DcpsRuntime>& rt, TickState& state) {
    const Duration now = rt->protocol_now();
    EarliestDue due;
    // Participants whose lease passed are no longer announced to, pulsed or
    // served from this tick on.
    (void)forget_expired_participants(rt, now);
    if (auto cache = rt->participants_cache->lock()) due.offer((*cache)->next_expiry());
    if (clock_now() >= state.next_spdp_at) announce_spdp(rt, state);
    tick_sedp(rt, now, due);
    due.offer(tick_type_lookup(rt, now));
    poll_secure(rt, now, due);
    tick_liveliness(rt, state, now, due);
    tick_user_writers(rt, now, due);
    tick_user_readers(rt, now, due);
    state.next_due = due.at;
    rt->ticks_completed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kaldrin::dcps
