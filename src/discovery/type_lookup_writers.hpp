#pragma once
// TypeLookupWriters: the participant's two TypeLookup writers (requests
// {00,03,00,c3}, replies {00,03,01,c3}) as reliable writers, one pair of
// reliability engines per remote participant. Replies and requests are meant
// for one participant each, so each remote participant sees a stream of its
// own: HEARTBEATs, ACKNACKs answered, lost samples repaired, every datagram
// behind an INFO_DST naming that participant. A stream numbers its samples
// from 1, or, once a participant was forgotten, from above every number a
// forgotten participant's streams used: a participant forgotten and found
// again may not have forgotten us, and its readers drop as delivered the
// numbers they already had from writers of the same GUIDs.
//
//   TypeLookupWriters tl(local_prefix, VENDORID_KALDRIN);
//   tl.on_participant_discovered(p);           // SPDP: proxies for its TypeLookup readers
//   send(tl.reply(p.prefix(), payload, now));  // a reply to one of its requests
//   send(tl.request(p.prefix(), payload, now));
//   tl.handle_acknack(from_prefix, acknack);   // then send(tl.tick_peer(from_prefix, now))
//   send(tl.tick(now));                        // every protocol tick
//   tl.on_participant_removed(prefix);
//
// Like the SEDP stack it never sends, locks or reads a clock; the runtime
// keeps it behind a mutex and sends the datagrams after releasing it.
#include <cstdint>
#include <map>
#include <span>

#include "discovery/discovered_participant.hpp"
#include "foundation/time.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

// Built-in endpoint set bits of the TypeLookup endpoints.
namespace builtin_endpoint {
inline constexpr std::uint32_t TYPE_LOOKUP_REQUEST_WRITER = 1u << 12;
inline constexpr std::uint32_t TYPE_LOOKUP_REQUEST_READER = 1u << 13;
inline constexpr std::uint32_t TYPE_LOOKUP_REPLY_WRITER = 1u << 14;
inline constexpr std::uint32_t TYPE_LOOKUP_REPLY_READER = 1u << 15;
}  // namespace builtin_endpoint

// Samples each writer keeps per remote participant for repairs.
inline constexpr std::uint64_t TYPE_LOOKUP_HISTORY_DEPTH = 16;
inline constexpr foundation::Duration TYPE_LOOKUP_HEARTBEAT_PERIOD = foundation::Duration::from_millis(100);

class TypeLookupWriters {
public:
    TypeLookupWriters(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor_id);

    // Matches our request (reply) writer with the participant's request
    // (reply) reader when its built-in endpoint set announces it, at its
    // metatraffic unicast locator (else its default unicast locator). Called
    // again, the proxies take the new locators and keep their state. Nothing
    // for our own prefix. The writers' HEARTBEATs start at once (also
    // before the first sample: some readers skip a sample the first
    // HEARTBEAT they hear names when they lack it).
    void on_participant_discovered(const DiscoveredParticipant& participant);
    // Forgets the participant's engines and what they held; the numbers
    // they used stay used (new streams go on above them).
    void on_participant_removed(const rtps::GuidPrefix& prefix);

    // Writes one serialized reply (request) for the participant: its DATA and
    // a HEARTBEAT, kept for repairs. Fails with Invalid "type lookup peer
    // unknown" when the participant has no matching reader (nothing written).
    rtps::OutboundResult reply(const rtps::GuidPrefix& peer, std::span<const std::uint8_t> payload,
                               foundation::Duration now);
    rtps::OutboundResult request(const rtps::GuidPrefix& peer, std::span<const std::uint8_t> payload,
                                 foundation::Duration now);

    // An ACKNACK (NACK_FRAG) from the participant `from` to one of our
    // TypeLookup writers; others are ignored. Returns whether it was taken.
    bool handle_acknack(const rtps::GuidPrefix& from, const rtps::AckNackSubmessage& acknack);
    bool handle_nackfrag(const rtps::GuidPrefix& from, const rtps::NackFragSubmessage& nackfrag);

    // HEARTBEATs and repairs of one participant's engines (right after its
    // ACKNACK), or of all of them. A failing engine loses only its own
    // datagrams of this tick.
    std::vector<rtps::OutboundDatagram> tick_peer(const rtps::GuidPrefix& peer, foundation::Duration now);
    std::vector<rtps::OutboundDatagram> tick(foundation::Duration now);

    bool knows(const rtps::GuidPrefix& peer) const noexcept { return peers_.contains(peer); }
    // The engines of one participant, or null.
    const rtps::ReliableWriter* reply_writer(const rtps::GuidPrefix& peer) const noexcept;
    const rtps::ReliableWriter* request_writer(const rtps::GuidPrefix& peer) const noexcept;
    // Calls f for every engine, participant by participant.
    template <class F>
    void for_each_writer(F&& f) const {
        for (const auto& [prefix, peer] : peers_) {
            if (peer.requests) f(*peer.requests);
            if (peer.replies) f(*peer.replies);
        }
    }

private:
    struct Peer {
        std::optional<rtps::ReliableWriter> requests;
        std::optional<rtps::ReliableWriter> replies;
    };
    rtps::OutboundResult write_to(const rtps::GuidPrefix& peer, bool replies, std::span<const std::uint8_t> payload,
                                  foundation::Duration now);
    Peer* find(const rtps::GuidPrefix& peer) noexcept;

    std::map<rtps::GuidPrefix, Peer> peers_;
    // The highest number the streams of forgotten participants used.
    rtps::SequenceNumber numbers_used_ = 0;
    rtps::GuidPrefix local_prefix_;
    rtps::VendorId vendor_id_;
};

}  // namespace kaldrin::discovery
