// The metatraffic receive threads: "kald-recv-meta" on the metatraffic
// unicast socket and "kald-recv-spdp-mc" on the SPDP multicast socket, both
// handing each datagram to handle_metatraffic_datagram.
#include <variant>

#include "dcps/runtime/builtin_feed.hpp"
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/receive_loops.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/spdp_handling.hpp"
#include "dcps/runtime/tick.hpp"
#include "rtps/wire/datagram.hpp"
#include "security/generic_message.hpp"

namespace kaldrin::dcps {

namespace {

using rtps::EntityId;

constexpr EntityId STATELESS_READER = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER;
constexpr EntityId STATELESS_WRITER = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER;
constexpr EntityId VOLATILE_READER = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER;
constexpr EntityId VOLATILE_WRITER = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER;

void handle_sedp(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                 foundation::Duration now) {
    std::optional<discovery::SedpEvents> events;
    if (auto sedp = rt->sedp->lock()) {
        auto handled = (*sedp)->handle_datagram(datagram, now);
        if (handled) events = std::move(*handled);
    }
    if (!events) return;
    // Removals first: a record listed beside them is the endpoint's latest.
    if (events->has_removals()) unmatch_removed_endpoints(rt, *events);
    if (!events->has_records()) return;
    run_matching_pass(rt);
    feed_builtin_endpoints(*rt, *events);
}

void handle_liveliness(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                       foundation::Duration now) {
    std::vector<std::vector<std::uint8_t>> resends;
    {
        auto wlp = rt->wlp->lock();
        if (!wlp || !**wlp) return;
        (void)(**wlp)->handle_datagram(datagram, now);
        resends = (**wlp)->wlp_acknack_resends(datagram);
    }
    for (const auto& resend : resends) {
        send_to_known(*rt->metatraffic, wlp_unicast_targets(rt->discovered_participants()), resend);
    }
}

// Each secure built-in submessage to the endpoint its ids name.
struct SecureRouter {
    SecureBuiltinStack& stack;
    const rtps::GuidPrefix& source;
    foundation::Duration now;

    void operator()(const rtps::DataSubmessage& m) const {
        if (m.reader_id == STATELESS_READER || m.writer_id == STATELESS_WRITER) {
            // No endpoint takes a whole stateless message: it is decoded as a
            // participant generic message and dropped.
            if (m.serialized_payload) (void)security::decode_generic_message(*m.serialized_payload);
        } else if (m.reader_id == VOLATILE_READER) {
            stack.volatile_data(source, m);
        }
    }
    void operator()(const rtps::DataFragSubmessage& m) const {
        if (m.reader_id == STATELESS_READER || m.writer_id == STATELESS_WRITER) {
            stack.stateless_data_frag(m);
        } else if (m.reader_id == VOLATILE_READER) {
            stack.volatile_data_frag(source, m, now);
        }
    }
    void operator()(const rtps::HeartbeatSubmessage& m) const {
        if (m.reader_id == VOLATILE_READER || (m.reader_id.is_unknown() && m.writer_id == VOLATILE_WRITER)) {
            stack.volatile_heartbeat(source, m, now);
        }
    }
    void operator()(const rtps::AckNackSubmessage& m) const {
        if (m.writer_id == VOLATILE_WRITER) stack.volatile_acknack(rtps::Guid{source, m.reader_id}, m.reader_sn_state);
    }
    void operator()(const rtps::NackFragSubmessage& m) const {
        if (m.writer_id == VOLATILE_WRITER) stack.volatile_nackfrag(rtps::Guid{source, m.reader_id}, m);
    }
    void operator()(const rtps::GapSubmessage& m) const {
        if (m.reader_id == VOLATILE_READER) stack.volatile_gap(source, m);
    }
    template <class Other>
    void operator()(const Other&) const {}
};

void handle_secure(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                   foundation::Duration now) {
    const auto stack = rt->security_builtin_snapshot();
    if (!stack) return;
    const auto parsed = rtps::decode_datagram(datagram);
    if (!parsed) return;
    auto guard = stack->lock();
    if (!guard || !**guard) return;
    const SecureRouter route{***guard, parsed->guid_prefix, now};
    for (const auto& sub : parsed->submessages) std::visit(route, sub);
}

void receive_metatraffic(const std::shared_ptr<DcpsRuntime>& rt, transport::UdpTransport& socket,
                         const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
        const auto now = rt->protocol_now();
        auto datagram = socket.recv();
        if (!datagram) continue;
        handle_metatraffic_datagram(rt, datagram->data, now);
    }
}

}  // namespace

void handle_metatraffic_datagram(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram,
                                 foundation::Duration now) {
    handle_spdp_datagram(rt, datagram);
    handle_sedp(rt, datagram, now);
    handle_liveliness(rt, datagram, now);
    handle_secure(rt, datagram, now);
}

void recv_metatraffic_loop(std::shared_ptr<DcpsRuntime> rt, std::shared_ptr<std::atomic<bool>> stop) {
    receive_metatraffic(rt, *rt->metatraffic, *stop);
}

void recv_spdp_multicast_loop(std::shared_ptr<DcpsRuntime> rt, std::shared_ptr<std::atomic<bool>> stop) {
    receive_metatraffic(rt, *rt->spdp_multicast, *stop);
}

}  // namespace kaldrin::dcps
