#pragma once
// Intra-runtime routes: a writer and a reader of the same runtime never meet
// through discovery, so the runtime links them itself. The routes map each
// local writer to the local readers it feeds: same topic and type name, and
// compatible by the same rules as a remote pair (QoS, partitions, type); an
// incompatible local pair is counted once on both sides. The write road
// delivers each sample straight into the routed readers' channels, and the
// matched-handle queries count them as matched.
//
// Each writer slot keeps the channels of its routed readers; the write road
// puts a sample on them while it holds the writer's slot lock, so every
// routed reader sees the writer's samples in sequence order. A reader newly
// routed to a durable writer (TRANSIENT_LOCAL and stronger) is handed the
// samples (and dispose / unregister changes) the writer's history keeps, as
// a late-joining remote reader gets them by repair, under that same lock: it
// gets each sample once and in order, whatever the writes do meanwhile.
#include <cstdint>
#include <functional>
#include <vector>

#include "dcps/runtime/endpoint_slots.hpp"
#include "dcps/runtime/sample_channel.hpp"

namespace kaldrin::dcps {

// Calls made once the writer's slot is unlocked (sample callbacks).
using DeferredCalls = std::vector<std::function<void()>>;

// Puts `item` on the channel of every reader of the writer's route; the
// writer's slot is locked by the caller, so the items of successive writes
// arrive in their sequence order. A reader's sample callback is not called
// here but appended to `deferred`.
void deliver_to_routed_readers(const UserWriterSlot& writer, const UserSample& item, DeferredCalls& deferred);

}  // namespace kaldrin::dcps
