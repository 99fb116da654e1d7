#pragma once
// Remote participants that go away. A participant whose announced lease
// passes without a new announcement (checked on every protocol tick), that
// announces its own disposal (SPDP handling), or that a full participant
// cache pushed out to make room for a new one, is forgotten: it leaves the
// participant cache, SEDP stops talking to it and forgets its endpoints, and
// the local endpoints unmatch them. From then on it is no target of
// announcements or liveliness pulses; a later announcement discovers it
// afresh.
#include <memory>
#include <vector>

#include "discovery/discovered_participant.hpp"
#include "foundation/time.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// Forgets every participant whose lease ended at or before protocol time
// `now`; returns their prefixes, in the order their leases ended.
std::vector<rtps::GuidPrefix> forget_expired_participants(const std::shared_ptr<DcpsRuntime>& runtime,
                                                          foundation::Duration now);

// Forgets the participant of `prefix` (it announced its disposal); false when
// it was not known.
bool forget_participant(const std::shared_ptr<DcpsRuntime>& runtime, const rtps::GuidPrefix& prefix);

// The participant of `prefix` has already left the participant cache (pushed
// out of it): SEDP forgets it and the local endpoints unmatch what it had, as
// for a lease that passed. Called with no lock held.
void release_departed_participant(const std::shared_ptr<DcpsRuntime>& runtime, const rtps::GuidPrefix& prefix);

// Whether the participant of `prefix` is in the participant cache. An
// introduction asks it under the lock of the part it makes proxies in (SEDP,
// the TypeLookup writers or readers): a departure takes the participant out
// of the cache before it takes that lock to remove them, so either the
// introduction finds the participant gone, or the departure finds the
// proxies and removes them. Takes the participant cache's lock, under which
// no other lock is ever taken.
bool still_discovered(DcpsRuntime& runtime, const rtps::GuidPrefix& prefix);

}  // namespace kaldrin::dcps
