// The metatraffic receive threads: "kald-recv-meta" on the metatraffic
// unicast socket and "kald-recv-spdp-mc" on the SPDP multicast socket, both
// handing each datagram to handle_metatraffic_datagram.
#include <algorithm>
#include <variant>

#include "dcps/runtime/builtin_feed.hpp"
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/receive_loops.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/spdp_handling.hpp"
#include "dcps/runtime/tick.hpp"
#include "dcps/runtime/tick_due.hpp"
#include "dcps/runtime/type_lookup_service.hpp"
#include "dcps/runtime/wlp.hpp"
#include "rtps/wire/datagram.hpp"

namespace kaldrin::dcps {

namespace {

// The GUID prefix of an RTPS message's header.
std::optional<rtps::GuidPrefix> sender_prefix(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < rtps::RTPS_HEADER_SIZE || datagram[0] != 'R' || datagram[1] != 'T' || datagram[2] != 'P' ||
        datagram[3] != 'S')
        return std::nullopt;
    rtps::GuidPrefix prefix;
    std::copy_n(datagram.begin() + 8, prefix.bytes.size(), prefix.bytes.begin());
    return prefix;
}

void handle_sedp(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                 foundation::Duration now) {
    std::optional<discovery::SedpEvents> events;
    std::optional<foundation::Duration> due;
    const auto sender = sender_prefix(datagram);
    bool answered = false;
    if (auto sedp = rt->sedp->lock()) {
        auto handled = (*sedp)->handle_datagram(datagram, now);
        if (handled) events = std::move(*handled);
        answered = sender && answers_sedp(**sedp, *sender);
        // A participant that answers one of our SEDP writers is there: its
        // other SEDP readers are no longer taken for ones that may not exist.
        if (answered) (*sedp)->participant_answers(*sender);
        due = sedp_due(**sedp);
    }
    // Acknowledgements the SEDP readers owe and repairs their writers were
    // asked for leave with the tick: it is woken when it sleeps past them.
    rt->wake_tick_for(due);
    // A participant that answers us is there: TypeLookup may talk to it.
    if (answered) introduce_to_type_lookup(*rt, *sender);
    if (!events) return;
    // Removals first: a record listed beside them is the endpoint's latest.
    if (events->has_removals()) unmatch_removed_endpoints(rt, *events);
    if (!events->has_records()) return;
    run_matching_pass(rt);
    feed_builtin_endpoints(*rt, *events);
}

void handle_liveliness(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                       foundation::Duration now) {
    std::vector<WlpResend> resends;
    {
        auto wlp = rt->wlp->lock();
        if (!wlp || !**wlp) return;
        (void)(**wlp)->handle_datagram(datagram, now);
        resends = (**wlp)->wlp_acknack_resends(datagram);
    }
    // A participant's manual assertion keeps its MANUAL_BY_PARTICIPANT
    // writers alive for the exclusive readers that follow them.
    if (rt->follows_remote_liveliness.load(std::memory_order_relaxed)) {
        for (const auto& participant : manual_liveliness_assertions(datagram, rt->guid_prefix))
            note_manual_liveliness(*rt, participant, now);
    }
    // Each resend goes to the participant that asked for it, and to no one
    // else; a participant we do not know gets nothing.
    const rtps::GuidPrefix* targets_of = nullptr;
    std::vector<rtps::Locator> targets;
    for (const auto& resend : resends) {
        if (targets_of == nullptr || *targets_of != resend.requester) {
            targets_of = &resend.requester;
            targets.clear();
            if (auto cache = rt->participants_cache->lock()) {
                if (const auto* p = (*cache)->find(resend.requester)) {
                    targets = wlp_unicast_targets(std::span<const discovery::DiscoveredParticipant>(p, 1));
                }
            }
        }
        send_to_known(*rt->metatraffic, targets, resend.datagram);
    }
}

// Each secure built-in submessage goes to the stack's endpoint its ids name;
// what the endpoints release is not consumed (nothing processes a received
// authentication message), and their answers leave on the tick.
void handle_secure(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                   foundation::Duration now) {
    const auto stack = rt->security_builtin_snapshot();
    if (!stack) return;
    const auto parsed = rtps::decode_datagram(datagram);
    if (!parsed) return;
    auto guard = stack->lock();
    if (!guard) return;
    parsed->for_each_addressed(rt->guid_prefix, [&](const rtps::ParsedSubmessage& sub) {
        (void)(*guard)->handle_submessage(parsed->guid_prefix, sub, now);
    });
}

void receive_metatraffic(const std::shared_ptr<DcpsRuntime>& rt, transport::UdpTransport& socket,
                         const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
        auto datagram = socket.recv();
        if (!datagram) continue;
        // Timed on arrival: the receive itself may have waited up to its
        // timeout.
        handle_metatraffic_datagram(rt, datagram->data, rt->protocol_now());
    }
}

}  // namespace

void handle_metatraffic_datagram(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                                 foundation::Duration now) {
    note_heard_from(*rt, datagram, now);
    handle_spdp_datagram(rt, datagram);
    handle_sedp(rt, datagram, now);
    handle_liveliness(rt, datagram, now);
    handle_secure(rt, datagram, now);
    (void)serve_standard_type_lookup(rt, datagram);
}

void recv_metatraffic_loop(std::shared_ptr<DcpsRuntime> rt, std::shared_ptr<std::atomic<bool>> stop) {
    receive_metatraffic(rt, *rt->metatraffic, *stop);
}

void recv_spdp_multicast_loop(std::shared_ptr<DcpsRuntime> rt, std::shared_ptr<std::atomic<bool>> stop) {
    receive_metatraffic(rt, *rt->spdp_multicast, *stop);
}

}  // namespace kaldrin::dcps
