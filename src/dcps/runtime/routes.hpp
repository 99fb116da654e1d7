#pragma once
// Intra-runtime routes: a writer and a reader of the same runtime never meet
// through discovery, so the runtime links them itself. The routes map each
// local writer to the local readers it feeds: same topic and type name, and
// compatible by the same rules as a remote pair (QoS, partitions, type); an
// incompatible local pair is counted once on both sides. The write road
// feeds each sample straight from the writer's history into the routed
// readers' channels, and the matched-handle queries count them as matched.
//
// Each writer slot keeps the channels of its routed readers, each with the
// number of the last change it was handed; the roads feed a reader from the
// writer's history while they hold the writer's slot lock, so every routed
// reader sees the writer's changes once and in sequence order. A change
// that finds a reliable reader's KEEP_ALL history full stays in the writer's
// history, and the reader is fed on as it takes (a reliable KEEP_ALL writer
// waits for that room before it writes on); what is held is thus what the
// writer's history keeps: a KEEP_LAST writer's newest samples of each
// instance (also when its engine keeps more for its durability service: a
// reader that lags is handed only the newest of its own depth that were
// written since the reader was routed). A best-effort pair drops what finds no room and counts it in
// the reader's SAMPLE_LOST. A reader newly routed to a durable writer
// (TRANSIENT_LOCAL and stronger) starts at the beginning of the history, as
// a late-joining remote reader gets it by repair; other readers start after
// the writer's newest change.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dcps/runtime/endpoint_slots.hpp"
#include "dcps/runtime/sample_channel.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// Calls made once the writer's slot is unlocked (sample callbacks).
using DeferredCalls = std::vector<std::function<void()>>;

// Hands every routed reader of the writer (slot locked by the caller) the
// changes of the writer's history it has not had yet, oldest first, as far
// as its history has room. A reader's sample callback is not called here but
// appended to `deferred`.
void feed_routed_readers(const rtps::Guid& writer_guid, UserWriterSlot& writer, DeferredCalls& deferred);

// For a reliable KEEP_ALL writer (slot locked by the caller): the channel of
// a reliable routed reader that must make room before the writer stores
// another sample, if any: one that is still owed changes once it was fed
// what fits, or whose history is full.
std::optional<UserSampleSender> routed_reader_to_wait_for(const rtps::Guid& writer_guid, UserWriterSlot& writer,
                                                          DeferredCalls& deferred);

// After a take made room in a reader's history: every writer of the runtime
// that routes to it hands it what it kept back, as far as the room goes.
// Locks each writer's slot alone, one after the other.
void feed_routed_reader(DcpsRuntime& runtime, const rtps::EntityId& reader);

}  // namespace kaldrin::dcps
