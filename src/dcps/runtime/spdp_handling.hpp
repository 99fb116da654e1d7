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
// lock at a time and nothing is sent while one is held.
#include <cstdint>
#include <memory>
#include <span>

#include "discovery/discovered_participant.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

void handle_spdp_datagram(const std::shared_ptr<DcpsRuntime>& runtime, std::span<const std::uint8_t> datagram);

// Sends our announcement to a participant's metatraffic unicast locator
// (else its default unicast locator), as a participant seen for the first
// time is answered. Also used when a participant first becomes known through
// the in-process shortcut: its own announcement then finds it known already
// and is answered by nobody.
void answer_new_participant(const std::shared_ptr<DcpsRuntime>& runtime, const discovery::DiscoveredParticipant& p);

}  // namespace kaldrin::dcps
