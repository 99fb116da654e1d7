#pragma once
// Remote participants that go away. A participant whose announced lease
// passes without a new announcement (checked on every protocol tick), or that
// announces its own disposal (SPDP handling), is forgotten: it leaves the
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

}  // namespace kaldrin::dcps
