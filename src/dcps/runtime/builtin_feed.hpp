#pragma once
// What discovery feeds to the participant's built-in topic readers, through
// the attached sinks and past the attached ignore filter. Without attached
// sinks nothing is pushed (discovery goes on regardless).
#include <memory>

#include "discovery/sedp_stack.hpp"
#include "rtps/records/participant_data.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// One participant sample for an accepted SPDP announcement (new or repeated),
// unless the ignore filter names the participant.
void feed_builtin_participant(DcpsRuntime& runtime, const rtps::records::ParticipantBuiltinTopicData& record);

// For each publication record, in order, a publication sample and then a topic
// sample; then the same for each subscription record. An endpoint whose
// participant or whose own handle is ignored gets neither; an ignored topic
// gets no topic sample.
void feed_builtin_endpoints(DcpsRuntime& runtime, const discovery::SedpEvents& events);

}  // namespace kaldrin::dcps
