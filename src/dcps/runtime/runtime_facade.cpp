// The runtime's queries, hooks, announcements, waits and shutdown. Each takes
// one lock at a time, holds it only to copy or replace a value, and answers a
// poisoned lock with a fixed fallback instead of failing the caller.
#include <iostream>

#include "dcps/runtime/builtin_sinks.hpp"
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/inproc.hpp"
#include "dcps/runtime/layered_transport.hpp"
#include "dcps/runtime/phase_timing.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/tick_due.hpp"
#include "dcps/runtime/tick.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"
#include "dcps/runtime/user_roads.hpp"

namespace kaldrin::dcps {

bool is_known_locator_kind(rtps::LocatorKind kind) noexcept {
    switch (kind) {
        case rtps::LocatorKind::UdpV4:
        case rtps::LocatorKind::UdpV6:
        case rtps::LocatorKind::Tcpv4:
        case rtps::LocatorKind::Tcpv6:
        case rtps::LocatorKind::Shm:
        case rtps::LocatorKind::Uds:
        case rtps::LocatorKind::Tsn: return true;
        default: return false;
    }
}

std::vector<rtps::Locator> wlp_unicast_targets(std::span<const discovery::DiscoveredParticipant> participants) {
    std::vector<rtps::Locator> out;
    for (const auto& p : participants) {
        const auto& record = p.data;
        if (record.metatraffic_unicast_locator) {
            if (is_known_locator_kind(record.metatraffic_unicast_locator->kind)) {
                out.push_back(*record.metatraffic_unicast_locator);
            }
        } else if (record.default_unicast_locator && is_known_locator_kind(record.default_unicast_locator->kind)) {
            out.push_back(*record.default_unicast_locator);
        }
    }
    return out;
}

void RuntimeEvent::broadcast() {
    if (auto guard = generation.lock()) ++**guard;
    changed.notify_all();
}

// --- snapshots and hooks -------------------------------------------------------------

std::vector<discovery::DiscoveredParticipant> DcpsRuntime::discovered_participants() const {
    auto guard = participants_cache->lock();
    if (!guard) return {};
    return (*guard)->snapshot();
}

discovery::DiscoveredParticipant DcpsRuntime::self_as_discovered_participant() const {
    discovery::DiscoveredParticipant self{participant_data, guid_prefix, rtps::VENDORID_KALDRIN};
    if (auto beacon = spdp_beacon.lock()) self.data = (*beacon)->participant_data;
    return self;
}

void DcpsRuntime::attach_builtin_sinks(BuiltinSinks sinks) {
    if (auto guard = builtin_sinks.lock()) **guard = std::move(sinks);
}

std::optional<BuiltinSinks> DcpsRuntime::builtin_sinks_snapshot() const {
    auto guard = builtin_sinks.lock();
    if (!guard) return std::nullopt;
    return **guard;
}

void DcpsRuntime::attach_ignore_filter(std::shared_ptr<IgnoreFilter> filter) {
    if (auto guard = ignore_filter.lock()) **guard = std::move(filter);
}

std::shared_ptr<IgnoreFilter> DcpsRuntime::ignore_filter_snapshot() const {
    auto guard = ignore_filter.lock();
    return guard ? **guard : nullptr;
}

std::shared_ptr<SecureStackCell> DcpsRuntime::security_builtin_snapshot() const {
    auto guard = security_stack.lock();
    return guard ? **guard : nullptr;
}

std::optional<std::vector<std::uint8_t>> DcpsRuntime::shm_locator(const rtps::EntityId& writer) const {
    auto guard = shm_locators->read();
    if (!guard) return std::nullopt;
    const auto it = (*guard)->find(writer);
    if (it == (*guard)->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> DcpsRuntime::thread_names() const {
    std::vector<std::string> out;
    auto guard = handles.lock();
    if (!guard) return out;
    for (const auto& t : **guard) out.push_back(t.name());
    return out;
}

// --- operations ---------------------------------------------------------------------

namespace {

// Sends a writer's datagrams and hands their buffers back to it.
void send_writer_datagrams(DcpsRuntime& rt, const WriterSlotRef& slot, std::vector<rtps::OutboundDatagram>& datagrams,
                           const std::vector<std::shared_ptr<DcpsRuntime>>& peers) {
    if (datagrams.empty()) return;
    send_and_hand_off(rt, datagrams, peers, false);
    if (auto s = slot->lock()) recycle_datagrams((*s)->writer, datagrams);
}

}  // namespace

void DcpsRuntime::assert_liveliness() {
    if (auto guard = wlp->lock(); guard && **guard) (**guard)->enqueue_pulse(PendingPulse{PULSE_KIND_MANUAL, {}});
    // The pulse leaves with the next tick, which may be asleep.
    raise_tick_wake();
    // The participant shows its MANUAL_BY_PARTICIPANT writers alive (writes
    // show each writer alive itself, on the write road). Each also sends its
    // readers a liveliness HEARTBEAT: peers that do not read our participant
    // messages learn of the assertion from it.
    const auto now = protocol_now();
    std::vector<std::pair<WriterSlotRef, std::vector<rtps::OutboundDatagram>>> heartbeats;
    for (const auto& [id, slot] : writer_slots_snapshot()) {
        auto guard = slot->lock();
        if (!guard || (*guard)->liveliness_kind != LIVELINESS_MANUAL_BY_PARTICIPANT) continue;
        (*guard)->last_liveliness_assert = now;
        if (auto out = (*guard)->writer.liveliness_heartbeats(); out && !out->empty())
            heartbeats.emplace_back(slot, std::move(*out));
    }
    if (heartbeats.empty()) return;
    const auto peers = in_process_peers(*this);
    for (auto& [slot, datagrams] : heartbeats) send_writer_datagrams(*this, slot, datagrams, peers);
}

DdsResult<void> DcpsRuntime::assert_writer_liveliness(const rtps::EntityId& writer) {
    const auto slot = writer_slot(writer);
    if (!slot) return std::unexpected(DdsError::bad_parameter("unknown writer entity id"));
    std::vector<rtps::OutboundDatagram> datagrams;
    bool by_participant = false;
    {
        auto s = slot->lock();
        if (!s) return std::unexpected(DdsError::precondition_not_met("user_writer slot poisoned"));
        UserWriterSlot& w = **s;
        w.last_liveliness_assert = protocol_now();
        if (w.liveliness_kind == LIVELINESS_MANUAL_BY_TOPIC) {
            auto out = w.writer.liveliness_heartbeats();
            if (!out) return std::unexpected(DdsError::wire_error("user writer liveliness encode"));
            datagrams = std::move(*out);
        }
        by_participant = w.liveliness_kind == LIVELINESS_MANUAL_BY_PARTICIPANT;
    }
    // Asserting a MANUAL_BY_PARTICIPANT writer asserts its participant, which
    // shows all of them alive (this one's HEARTBEAT included).
    if (by_participant) {
        assert_liveliness();
        return {};
    }
    send_writer_datagrams(*this, slot, datagrams, in_process_peers(*this));
    return {};
}

namespace {

// Sends an announcement's datagrams through the metatraffic socket, then
// hands the record to every other runtime of the process in the same domain
// and group. No lock of this runtime is held.
template <class Record, class Inject>
void deliver_announcement(DcpsRuntime& rt, const std::vector<rtps::OutboundDatagram>& datagrams, const Record& record,
                          Inject inject) {
    send_datagrams(*rt.metatraffic, datagrams);
    std::optional<discovery::DiscoveredParticipant> self;
    for (const auto& peer : inproc::peers(static_cast<std::uint32_t>(rt.domain_id), rt.config.spdp_multicast_group)) {
        if (peer->guid_prefix == rt.guid_prefix) continue;
        if (!self) self = rt.self_as_discovered_participant();
        inject(peer, *self, record);
    }
}

}  // namespace

DdsResult<void> DcpsRuntime::announce_publication(const rtps::records::PublicationBuiltinTopicData& record) {
    if (auto list = announced_publications.lock()) (*list)->push_back(record);
    const auto shm = shm_locator(record.endpoint_guid.entity_id);
    rtps::OutboundResult datagrams;
    std::optional<foundation::Duration> due;
    {
        auto stack = sedp->lock();
        if (!stack) return std::unexpected(DdsError::precondition_not_met("sedp poisoned"));
        datagrams = shm ? (*stack)->publications_writer().announce_with_shm_locator(record, *shm)
                        : (*stack)->announce_publication(record);
        due = sedp_due(**stack);
    }
    if (!datagrams) return std::unexpected(DdsError::wire_error("sedp announce_publication"));
    deliver_announcement(*this, *datagrams, record, inproc_inject_publication);
    // The record's HEARTBEAT to the readers that have not acknowledged it.
    wake_tick_for(due);
    return {};
}

DdsResult<void> DcpsRuntime::announce_subscription(const rtps::records::SubscriptionBuiltinTopicData& record) {
    if (auto list = announced_subscriptions.lock()) (*list)->push_back(record);
    rtps::OutboundResult datagrams;
    std::optional<foundation::Duration> due;
    {
        auto stack = sedp->lock();
        if (!stack) return std::unexpected(DdsError::precondition_not_met("sedp poisoned"));
        datagrams = (*stack)->announce_subscription(record);
        due = sedp_due(**stack);
    }
    if (!datagrams) return std::unexpected(DdsError::wire_error("sedp announce_subscription"));
    deliver_announcement(*this, *datagrams, record, inproc_inject_subscription);
    wake_tick_for(due);
    return {};
}

bool DcpsRuntime::wait_match_event(foundation::Duration timeout) {
    auto guard = match_event->generation.lock();
    if (!guard) return false;
    const std::uint64_t seen = **guard;
    const auto woken = [&] { return **guard != seen; };
    if (const auto until = foundation::deadline_after(std::chrono::steady_clock::now(), timeout)) {
        match_event->changed.wait_until(guard->native(), *until, woken);
    } else {
        match_event->changed.wait(guard->native(), woken);
    }
    // A holder that failed while we waited leaves the state unknown.
    if (match_event->generation.is_poisoned()) return false;
    return woken();
}

void DcpsRuntime::raise_tick_wake() {
    if (tick_wake.exchange(true, std::memory_order_acq_rel)) return;
    auto guard = scheduler_handle.lock();
    if (!guard || !**guard) return;
    (void)(**guard)->raise(std::chrono::steady_clock::now(), TickEvent::Tick);
    (void)(**guard)->raise(std::chrono::steady_clock::now(), TickEvent::Housekeep);
}

void DcpsRuntime::wake_tick_for(std::optional<foundation::Duration> due) {
    if (!due) return;
    const std::uint64_t at = due->saturating_add(config.tick_period).as_nanos_saturating();
    if (at < next_tick_ns.load(std::memory_order_acquire)) raise_tick_wake();
}

void DcpsRuntime::shutdown() {
    stop_flag->store(true);
    // The layered transport's receive threads stop alongside ours (and its
    // recv wakes at once), so both wait out the same second.
    if (layered_user) layered_user->request_stop();
    if (auto guard = scheduler_handle.lock()) {
        if (**guard) (void)(**guard)->shutdown();
    }
    std::vector<foundation::NamedThread> threads;
    {
        auto guard = handles.lock();
        if (guard) {
            threads = std::move(**guard);
            (*guard)->clear();
            // Joined while the list's lock is held: no runtime thread takes it.
            for (auto& t : threads) t.join();
        }
    }
    if (layered_user) layered_user->stop();
}

DcpsRuntime::~DcpsRuntime() {
    if (phase_dump_requested()) std::cerr << format_phase_dump(phase_totals());
    shutdown();
}

}  // namespace kaldrin::dcps
