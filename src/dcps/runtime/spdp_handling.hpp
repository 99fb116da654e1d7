#pragma once
// handle_spdp_datagram: where a runtime learns about remote participants.
// For every datagram of the SPDP multicast and metatraffic sockets (most
// carry no SPDP announcement; they pass through untouched):
//   - an announcement of another participant refreshes its cache entry
//     (and its lease); a participant seen for the first time is introduced
//     to SEDP and answered at once with our own announcement, sent to its
//     metatraffic unicast locator (else its default unicast locator); a
//     known one whose SEDP readers have not answered ours yet is answered
//     again, at most every initial announce period and five times in all;
//   - every accepted announcement also reaches the secure built-in stack,
//     when one is installed, and the built-in participant reader;
//   - a participant that announces its own disposal is forgotten.
// Our own announcements, looped back, change nothing. Each step takes one
// lock at a time, but for the participant cache, read under the SEDP and
// TypeLookup readers' locks when a new participant is introduced (a
// participant that departed meanwhile gets no proxy); nothing is sent while
// a lock is held.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "discovery/discovered_participant.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

void handle_spdp_datagram(const std::shared_ptr<DcpsRuntime>& runtime, std::span<const std::uint8_t> datagram);

// Sends our announcement to a participant's metatraffic unicast locator
// (else its default unicast locator), as a participant seen for the first
// time is answered. Also used when a participant first becomes known through
// the in-process shortcut: its own announcement then finds it known already
// and is answered by nobody.
void answer_new_participant(const std::shared_ptr<DcpsRuntime>& runtime, const discovery::DiscoveredParticipant& p);

// Runs the tests' introduction pause, when one is set: a participant that
// was just put into the participant cache (by an announcement or the
// in-process shortcut) is about to get its SEDP and TypeLookup proxies.
void pause_before_introducing(const rtps::GuidPrefix& participant);

namespace testing {
// Calls `pause` with the participant in every introduction of a participant
// new to a runtime's participant cache (an announcement, the in-process
// shortcut), for every runtime, after the cache insert and before its SEDP
// and TypeLookup proxies are made (until cleared). It runs with no lock
// held. For the tests of departures during an introduction.
void pause_participant_introduction(std::function<void(const rtps::GuidPrefix&)> pause);
void clear_participant_introduction_pause();
}  // namespace testing

}  // namespace kaldrin::dcps
