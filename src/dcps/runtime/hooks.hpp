#pragma once
// The places where the runtime's threads hand work to the layers that are
// built on this one: the user endpoint layer (registration, matching, the
// user-data receive road, unmatching), the in-process shortcut, the built-in
// topic feed, housekeeping and the liveliness endpoint. Each hook is called
// exactly where the runtime's thread does that work, with the locks it
// expects (none held); the layer that owns the work defines it in its own
// file.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dcps/error.hpp"
#include "dcps/runtime/liveliness_endpoint.hpp"
#include "discovery/discovered_participant.hpp"
#include "discovery/sedp_stack.hpp"
#include "foundation/time.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/datagram.hpp"
#include "transport/transport.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// --- user endpoint layer ------------------------------------------------------

// The user-data receive road: the DATA, DATA_FRAG, HEARTBEAT, GAP, ACKNACK
// and NACK_FRAG of one datagram go to the local reader and writer slots they
// address; acknowledgements and repairs that must leave at once are sent.
// `now` is the receiving runtime's protocol time. Called by the user receive
// threads for every datagram that is not TypeLookup traffic.
void handle_user_datagram(const std::shared_ptr<DcpsRuntime>& runtime, std::span<const std::uint8_t> datagram,
                          foundation::Duration now);

// TypeLookup traffic on the user transport: a DATA to the TypeLookup request
// reader is answered (the reply leaves at once, to the datagram's source), one
// to the reply reader goes to the TypeLookup client; nothing else of the
// datagram is touched: the user receive loop hands every datagram to the
// user-data road as well, so the submessages beside a TypeLookup DATA (a
// HEARTBEAT, an ACKNACK) still reach the endpoints they address, and the road
// ignores the TypeLookup DATA, which addresses no user reader. True when the
// datagram held such a DATA and nothing for a user endpoint; false when it
// holds no TypeLookup DATA, holds submessages for user endpoints beside it,
// or does not decode. The second form serves an already decoded datagram.
// Defined in type_lookup_service.cpp.
bool serve_type_lookup(const std::shared_ptr<DcpsRuntime>& runtime, const transport::ReceivedDatagram& datagram);
bool serve_type_lookup(const std::shared_ptr<DcpsRuntime>& runtime, const rtps::ParsedDatagram& datagram,
                       const rtps::Locator& source);

// The standard TypeLookup service on the metatraffic port (other
// implementations' form). Our TypeLookup readers are reliable readers of each
// known participant's TypeLookup writers (TypeLookupReaders): its DATA,
// DATA_FRAG, HEARTBEAT and GAP go through them, a HEARTBEAT that asks for an
// answer is answered at once, and what they release, in order and once each,
// is served: a request (to our request reader or to any reader) that names
// our participant, or none, is answered in the standard form by our reliable
// reply writer to that participant (TypeLookupWriters: a stream per
// participant, HEARTBEATs, repairs; a participant whose reply reader we do not
// know gets nothing); a getTypes reply to one of our requests teaches
// PeerTypes the types it carries, and a matching pass follows. ACKNACKs and
// NACK_FRAGs to our TypeLookup writers are taken and their repairs leave at
// once. Returns the number of requests answered. Defined in
// type_lookup_service.cpp.
std::size_t serve_standard_type_lookup(const std::shared_ptr<DcpsRuntime>& runtime,
                                       std::span<const std::uint8_t> datagram);

// Matches every local writer, then every local reader, against the discovery
// cache (new pairs only). Called after SEDP input that brought endpoint
// records, and after an in-process injection.
void run_matching_pass(const std::shared_ptr<DcpsRuntime>& runtime);

// Remote endpoints left the discovery cache (their owner disposed them, or
// their participant is gone: its lease passed or it announced its disposal);
// `removed` lists them with their last records. Each leaves every local
// writer and reader that had it (proxies removed, matched handles and current
// counts fall, exclusive ownership released). Called with no lock held.
void unmatch_removed_endpoints(const std::shared_ptr<DcpsRuntime>& runtime, const discovery::SedpEvents& removed);

// --- housekeeping ---------------------------------------------------------------

// Deadlines, lifespans and liveliness of the local endpoints at protocol time
// `elapsed`; the protocol time (ns) at which a check is next due, or nothing.
std::optional<std::uint64_t> tick_housekeep(DcpsRuntime& runtime, foundation::Duration elapsed);

// Notes that a datagram came from the participant its RTPS header names, at
// protocol time `now` (see DcpsRuntime::heard_from). Only for participants
// whose writers a local reader follows (the housekeeping tick lists them);
// any other sender, and anything but an RTPS message, is ignored.
void note_heard_from(DcpsRuntime& runtime, std::span<const std::uint8_t> datagram, foundation::Duration now);
// Notes a manual liveliness assertion of a participant at `now`: its
// MANUAL_BY_PARTICIPANT writers are alive. Listed participants only, as above.
void note_manual_liveliness(DcpsRuntime& runtime, const rtps::GuidPrefix& participant, foundation::Duration now);

// --- in-process shortcut --------------------------------------------------------

// At start, before any thread runs: learn the participants and endpoints of
// the other live runtimes of the process with the same domain and group.
void inproc_pull_from_peers(const std::shared_ptr<DcpsRuntime>& runtime);
// A peer announced a writer (reader): put it into `target`'s caches and run
// its matching pass.
void inproc_inject_publication(const std::shared_ptr<DcpsRuntime>& target,
                               const discovery::DiscoveredParticipant& participant,
                               const rtps::records::PublicationBuiltinTopicData& record);
void inproc_inject_subscription(const std::shared_ptr<DcpsRuntime>& target,
                                const discovery::DiscoveredParticipant& participant,
                                const rtps::records::SubscriptionBuiltinTopicData& record);

// --- liveliness -----------------------------------------------------------------

// The participant-message endpoint a runtime starts with: the participant's
// prefix, our vendor id, the automatic pulse period (first pulse due at once).
// The WlpEndpoint of wlp.hpp.
std::unique_ptr<LivelinessEndpoint> make_liveliness_endpoint(const rtps::GuidPrefix& prefix, rtps::VendorId vendor,
                                                             foundation::Duration pulse_period);

}  // namespace kaldrin::dcps
