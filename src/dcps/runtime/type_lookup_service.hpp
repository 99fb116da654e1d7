#pragma once
// The runtime's TypeLookup service on the user transport: requests that
// peers send to our TypeLookup request reader are answered from the
// runtime's TypeLookupServer, replies to our reply reader go to its
// TypeLookupClient. The user receive threads call serve_type_lookup (hooks.hpp)
// for every datagram; the reply leaves from that thread at once.
//
// A reply in our own form is one DATA from our reply writer {00,03,01,c3}
// to the peer's reply reader {00,03,01,c4}, numbered by the runtime's reply
// counter (the first reply is 1), naming the request it answers in
// PID_RELATED_SAMPLE_IDENTITY and carrying the reply body behind the header
// 00 01 00 00 (CDR_LE). It is sent once, straight back to the address the
// request came from: no history, no repair.
//
// The standard form (serve_standard_type_lookup, hooks.hpp) travels on the
// metatraffic port between the reliable TypeLookup writers and readers, and
// our own requests for peer types (ask_peer_types) with it.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "dcps/error.hpp"
#include "discovery/sedp_stack.hpp"
#include "discovery/type_lookup_client.hpp"
#include "foundation/time.hpp"
#include "types/type_identifier.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// The sample a request was: the requesting writer's GUID and the request
// DATA's sequence number.
struct TypeLookupRequestIdentity {
    rtps::Guid writer;
    rtps::SequenceNumber sequence = 0;

    // The 24 bytes of PID_RELATED_SAMPLE_IDENTITY: the 16 GUID bytes, then the
    // sequence number as one signed 64-bit little-endian integer.
    std::array<std::uint8_t, 24> to_bytes() const noexcept;
    friend bool operator==(const TypeLookupRequestIdentity&, const TypeLookupRequestIdentity&) = default;
};

// A remote type matching waits for, and the participant to ask for it.
struct TypeWanted {
    types::EquivalenceHash hash;
    rtps::GuidPrefix peer;
};

// Asks the peers for the types matching waits for (each hash once of each
// peer, while its lookup is under way; a peer without a TypeLookup request
// reader has the type given up for it, and matching runs again, as it does
// when there is no room to ask now). Called with no lock held.
void ask_peer_types(DcpsRuntime& runtime, std::span<const TypeWanted> wanted);

// Our TypeLookup request and reply writers start talking to a discovered
// participant (its TypeLookup readers, when it announces them) once it shows
// it is there: when one of its SEDP readers answers ours, when we ask it for
// a type, or when it asks us. Until then nothing of ours heartbeats those
// readers: an announcement of a participant that does not exist costs no
// TypeLookup traffic. Known participants, the unknown and our own prefix
// change nothing. Wakes the tick for the first HEARTBEATs. The participant
// is read from the participant cache under the TypeLookup writers' lock, so
// a participant that departs meanwhile keeps no writer. Called with no lock
// held.
void introduce_to_type_lookup(DcpsRuntime& runtime, const rtps::GuidPrefix& participant);
// Whether a participant answered our SEDP writers (an ACKNACK of one of its
// SEDP readers).
bool answers_sedp(discovery::SedpStack& sedp, const rtps::GuidPrefix& participant);

// The protocol tick of the standard TypeLookup service: HEARTBEATs and
// repairs of the request and reply writers, the acknowledgements the readers
// owe, requests asked again, types given up or room come back for types that
// waited for it (then a matching pass decides the pairs that waited for them,
// and asks again).
// Returns when it next has something to do (nothing: nothing pending).
std::optional<foundation::Duration> tick_type_lookup(const std::shared_ptr<DcpsRuntime>& runtime,
                                                     foundation::Duration now);

// Encodes and sends one reply to `source` (when its kind is known; a send
// failure is not reported). Errors, PreconditionNotMet: "type_lookup reply
// encode failed" / "type_lookup deps reply encode failed" (nothing sent, no
// number used), "type_lookup reply datagram encode failed" (its number stays
// used). Holds no lock of the runtime.
DdsResult<void> send_type_lookup_reply(DcpsRuntime& runtime, const rtps::Locator& source,
                                       discovery::TypeLookupReply reply, const TypeLookupRequestIdentity& request);

namespace testing {
// Calls `pause` with the participant in every introduction to the TypeLookup
// writers of every runtime, after the participant was read from the
// participant cache and before its writers are made (until cleared). It
// runs under the TypeLookup writers' lock and holds no other. For the tests
// of departures during an introduction.
void pause_type_lookup_introduction(std::function<void(const rtps::GuidPrefix&)> pause);
void clear_type_lookup_introduction_pause();
}  // namespace testing

}  // namespace kaldrin::dcps
