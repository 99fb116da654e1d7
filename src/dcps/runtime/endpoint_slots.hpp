#pragma once
// The runtime's registries of its local user writers and readers: ordered
// maps from EntityId to a shared, mutex-guarded slot, each map behind a
// read/write lock. The map locks are held only to clone slot references, to
// insert a slot, or to test emptiness; no slot lock is ever held while a map
// lock is.
//
// A slot holds the endpoint's reliability engine; registration adds what the
// endpoint needs beside it (configuration, QoS periods, sample channel,
// counters). The tick runs every slot's engine (tick.hpp); the scheduler
// ticks faster while any slot exists (tick_thread.hpp).
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/guarded.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

struct UserWriterSlot {
    rtps::ReliableWriter writer;
};

struct UserReaderSlot {
    rtps::ReliableReader reader;
};

using WriterSlotRef = std::shared_ptr<foundation::Guarded<UserWriterSlot>>;
using ReaderSlotRef = std::shared_ptr<foundation::Guarded<UserReaderSlot>>;
using WriterSlotMap = foundation::RwGuarded<std::map<rtps::EntityId, WriterSlotRef>>;
using ReaderSlotMap = foundation::RwGuarded<std::map<rtps::EntityId, ReaderSlotRef>>;

// (entity id, slot) of every slot in ascending EntityId order; empty when the
// map's lock is poisoned.
template <class Ref>
std::vector<std::pair<rtps::EntityId, Ref>> slots_snapshot(
    const foundation::RwGuarded<std::map<rtps::EntityId, Ref>>& map) {
    std::vector<std::pair<rtps::EntityId, Ref>> out;
    auto guard = map.read();
    if (!guard) return out;
    out.reserve((*guard)->size());
    for (const auto& [id, slot] : **guard) out.emplace_back(id, slot);
    return out;
}

// The slot of `id`, or nothing (also when the map's lock is poisoned).
template <class Ref>
Ref find_slot(const foundation::RwGuarded<std::map<rtps::EntityId, Ref>>& map, const rtps::EntityId& id) {
    auto guard = map.read();
    if (!guard) return nullptr;
    const auto it = (*guard)->find(id);
    return it == (*guard)->end() ? nullptr : it->second;
}

// Empty under its read lock; a poisoned map counts as not empty.
template <class Ref>
bool slots_empty(const foundation::RwGuarded<std::map<rtps::EntityId, Ref>>& map) {
    auto guard = map.read();
    return guard && (*guard)->empty();
}

}  // namespace kaldrin::dcps
