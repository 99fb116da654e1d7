#pragma once
// TypeLookupReaders: the participant's two TypeLookup readers (requests
// {00,03,00,c4}, replies {00,03,01,c4}) as reliable readers, one pair of
// reliability engines per remote participant, matched with that
// participant's request and reply writers. A request or reply whose DATA is
// lost is asked for again once its writer's HEARTBEAT announces it; a reply
// sent in fragments is reassembled; every HEARTBEAT that asks for an answer
// gets one, so the peer's writer learns what arrived and stops repeating
// itself. Samples come out in order, each once.
//
//   TypeLookupReaders tl(local_prefix, VENDORID_KALDRIN);
//   tl.on_participant_discovered(p);              // SPDP: proxies for its TypeLookup writers
//   TypeLookupSamples got;
//   tl.handle(from_prefix, submessage, now, got); // DATA, DATA_FRAG, HEARTBEAT, GAP
//   serve(got.requests); take(got.replies);       // then send(tl.tick_peer(from_prefix, now))
//   send(tl.tick(now));                           // every protocol tick
//   tl.on_participant_removed(prefix);
//
// Like TypeLookupWriters it never sends, locks or reads a clock; the runtime
// keeps it behind a mutex, hands the samples on and sends the datagrams after
// releasing it.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "discovery/discovered_participant.hpp"
#include "discovery/type_lookup_writers.hpp"
#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

// What one participant's TypeLookup writers can make us hold, per writer:
// undelivered samples (in count and octets) and samples in reassembly.
// Requests are small; a reply carries type objects.
inline constexpr std::uint64_t TYPE_LOOKUP_READER_MAX_SAMPLES = 16;
inline constexpr std::uint64_t TYPE_LOOKUP_MAX_REQUEST_BYTES = 64 * 1024;
inline constexpr std::uint64_t TYPE_LOOKUP_MAX_REPLY_BYTES = 512 * 1024;
inline constexpr std::uint64_t TYPE_LOOKUP_MAX_FRAGMENTED = 2;

// Samples released in order by the TypeLookup readers, each with the GUID of
// the writer that sent it.
struct TypeLookupSamples {
    std::vector<rtps::DeliveredSample> requests;
    std::vector<rtps::DeliveredSample> replies;
};

class TypeLookupReaders {
public:
    TypeLookupReaders(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor_id);

    // Matches our request (reply) reader with the participant's request
    // (reply) writer when its built-in endpoint set announces it, ACKNACKs
    // going to its metatraffic unicast locator (else its default unicast
    // locator). A new writer is acknowledged on the next tick, which prompts
    // its HEARTBEAT. Called again, the proxies take the new locators and keep
    // their state. Nothing for our own prefix.
    void on_participant_discovered(const DiscoveredParticipant& participant);
    // Forgets the participant's engines and what they held.
    void on_participant_removed(const rtps::GuidPrefix& prefix);

    // A DATA, DATA_FRAG, HEARTBEAT or GAP from participant `from`, sent by
    // its TypeLookup request (reply) writer to our request (reply) reader or
    // to no reader in particular, goes through that reader's engine; the
    // samples it releases are appended to `out`. Returns whether the
    // submessage was one of those (also when its participant is unknown).
    bool handle(const rtps::GuidPrefix& from, const rtps::ParsedSubmessage& submessage, foundation::Duration now,
                TypeLookupSamples& out);

    // The ACKNACKs and NACK_FRAGs owed to one participant's writers (right
    // after its HEARTBEAT), or to all of them. A failing engine loses only
    // its own datagrams of this call.
    std::vector<rtps::OutboundDatagram> tick_peer(const rtps::GuidPrefix& peer, foundation::Duration now);
    std::vector<rtps::OutboundDatagram> tick(foundation::Duration now);

    bool knows(const rtps::GuidPrefix& peer) const noexcept { return peers_.contains(peer); }
    // The engines of one participant, or null.
    const rtps::ReliableReader* request_reader(const rtps::GuidPrefix& peer) const noexcept;
    const rtps::ReliableReader* reply_reader(const rtps::GuidPrefix& peer) const noexcept;

private:
    struct Peer {
        std::optional<rtps::ReliableReader> requests;
        std::optional<rtps::ReliableReader> replies;
    };

    std::map<rtps::GuidPrefix, Peer> peers_;
    rtps::GuidPrefix local_prefix_;
    rtps::VendorId vendor_id_;
};

}  // namespace kaldrin::discovery
