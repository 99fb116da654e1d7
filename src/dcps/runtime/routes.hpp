#pragma once
// Intra-runtime routes: a writer and a reader of the same runtime never meet
// through discovery, so the runtime links them itself. The routes map each
// local writer to the local readers it feeds: same topic and type name, and
// compatible by the same rules as a remote pair (QoS, partitions, type); an
// incompatible local pair is counted once on both sides. The write road
// delivers each sample straight into the routed readers' channels, and the
// matched-handle queries count them as matched.
//
// A reader newly routed to a durable writer (TRANSIENT_LOCAL and stronger)
// is first handed the samples (and dispose / unregister changes) the
// writer's history keeps, as a late-joining remote reader gets them by
// repair; the write road then skips the numbers that hand-over carried, so
// nothing arrives twice or out of order.
#include <cstdint>
#include <span>
#include <vector>

#include "dcps/runtime/endpoint_slots.hpp"
#include "dcps/runtime/user_sample.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// One sample (or lifecycle change) of a local writer for its routed
// readers: `item` is handed to every reader of the writer's route whose
// hand-over did not already carry `sequence_number`.
void deliver_to_routed_readers(DcpsRuntime& runtime, const rtps::EntityId& writer, LocalDelivery& delivery,
                               rtps::SequenceNumber sequence_number, const UserSample& item);

}  // namespace kaldrin::dcps
