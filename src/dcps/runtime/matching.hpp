#pragma once
// Matching of local user endpoints with the remote endpoints of the discovery
// cache (DcpsRuntime::match_local_writer_against_cache and
// match_local_reader_against_cache; the pass over all of them is
// run_matching_pass, hooks.hpp).
//
// A candidate has the local endpoint's topic and type name (any type name
// when both announce type information), is not ignored by the participant's
// ignore filter and can be reached (its own unicast locators, else its
// participant's default unicast locator). A pair that is already matched is
// left alone; a pair whose remote type is not known yet waits unmatched while
// its participant is asked for it (PeerTypes, ask_peer_types), and is refused
// once the type is given up for that participant, or for now while there is
// no room to learn it (a pass after the room comes back asks again); an
// incompatible pair is counted once (compatibility.hpp); a compatible pair is
// wired:
//   writer side  a reader proxy (negotiated representation; a durable writer
//                starts a reliable reader's proxy at 0, so the reliability
//                protocol gives it every sample the writer keeps, others
//                after the newest sample), fragmentation by where the
//                readers live, event "writer.matched_remote_reader"
//   reader side  a writer proxy with the remote writer's reliability, and its
//                ownership strength
// Either way the match waiters are woken.
//
// A wired remote reader counts as matched for the application (the matched
// handles and count, the wait for a match, the publication-matched status)
// as soon as it is wired when the pair is best effort; when both sides are
// reliable, only once the reader has shown that it matched the writer too
// (its first ACKNACK or NACK_FRAG, which Cyclone DDS, Fast DDS and our own
// readers send when they match; the writer's HEARTBEATs draw one from any
// other). Until then the reader may still drop what it is sent, although
// the writer already sends it everything. The receive road wakes the match
// waiters when a reader comes to count. A reader of another participant of
// this process counts at once: a registration matches its endpoint, then
// announces it, and the in-process shortcut matches the announcement's peers
// within that call, so such a reader has matched the writer before the
// writer's application can write to it. Not so when that participant ignores
// the writer or the writer's participant: its reader never matches the
// writer, and counts as one of another process would, once heard from.
//
// A call holds the runtime's matching gate from its reading of the cache
// until its last wiring, and unmatching waits for it: a remote endpoint (or
// participant) that departs meanwhile is unmatched after it was wired, never
// left behind as a proxy nothing removes. Sends, wake-ups and events follow
// once the gate is released.
#include <span>
#include <vector>

#include "discovery/discovered_participants_cache.hpp"
#include "foundation/guarded.hpp"
#include "rtps/engine/reader_proxy.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

// Where a matched remote endpoint's traffic goes: its own unicast locators
// when it announced any, else its participant's default unicast locator,
// else nothing (also when the cache's lock is poisoned).
std::vector<rtps::Locator> endpoint_or_default_locators(
    std::span<const rtps::Locator> endpoint_unicast, const rtps::GuidPrefix& participant,
    foundation::Guarded<discovery::DiscoveredParticipantsCache>& participants);

// Whether a writer's wired remote reader counts as matched (above).
bool counts_as_matched(const rtps::ReaderProxy& reader) noexcept;

}  // namespace kaldrin::dcps
