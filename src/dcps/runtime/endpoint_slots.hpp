#pragma once
// The runtime's registries of its local user writers and readers: ordered
// maps from EntityId to a shared, mutex-guarded slot, each map behind a
// read/write lock. The map locks are held only to clone slot references, to
// insert a slot, or to test emptiness; no slot lock is ever held while a map
// lock is.
//
// A slot is the runtime's record of one local endpoint: its reliability
// engine, what matching compares (names, QoS kinds and periods, partitions,
// type), the counters housekeeping keeps, and for a reader the sending end
// of its sample channel. Times are protocol times (elapsed since the
// runtime's start); periods are nanoseconds with 0 meaning "none".
//
// Every operation on a slot runs under the slot's own mutex: the write road,
// the receive road, the tick, housekeeping, matching, unmatching and the
// status queries.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dcps/runtime/sample_channel.hpp"
#include "dcps/services/durability_backend.hpp"
#include "dcps/services/status.hpp"
#include "foundation/guarded.hpp"
#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/wire/wire_types.hpp"
#include "types/type_identifier.hpp"
#include "types/type_matcher.hpp"

namespace kaldrin::dcps {

// A change the write road stored while the writer has a lifespan: its
// number and its write time; housekeeping drops it from the history once the
// lifespan has passed.
struct LifespanEntry {
    rtps::SequenceNumber sequence_number = 0;
    foundation::Duration written_at{};
};

// Called with the serialized sample of a local delivery instead of the
// channel; nothing in the system installs one.
using SampleCallback = std::function<void(std::span<const std::uint8_t>)>;

// A reader of the same runtime that a writer's route feeds: the sending end
// of its channel (or its sample callback), copied from its slot when the
// route was made. The write road feeds these channels from the writer's
// history while it holds the writer's slot lock, so every routed reader gets
// the writer's changes in sequence order, however many threads write.
struct RoutedReader {
    rtps::EntityId id;
    UserSampleSender tx;
    SampleCallback callback{};
    // Both ends are RELIABLE: a change that finds the reader's history full
    // stays in the writer's history until the reader has room (a reliable
    // KEEP_ALL writer waits for that room before it writes on); otherwise
    // it is dropped and counted lost.
    bool reliable = false;
    // The writer's changes up to this number were handed over (or passed
    // over); the ones above it still are to come, oldest first.
    rtps::SequenceNumber delivered_up_to = 0;
    // The writer's last change when the reader was routed: what a durable
    // writer keeps up to it is the reader's replay, in full.
    rtps::SequenceNumber routed_after = 0;
};

struct UserWriterSlot {
    // History, reader proxies, fragmentation.
    rtps::ReliableWriter writer;
    std::string topic_name{};
    std::string type_name{};
    // Incompatible-QoS failures against readers (remote, and local ones of
    // the same runtime); each pair counts once.
    OfferedIncompatibleQosStatus offered_incompatible_qos{};
    std::deque<LifespanEntry> lifespan_queue{};
    std::vector<std::string> partitions{};
    std::optional<std::vector<std::int16_t>> data_representation{};
    // Set by every write; offered-deadline and automatic-liveliness reference.
    std::optional<foundation::Duration> last_write{};
    // Manual-liveliness reference; the registration time at first. Also set
    // by a liveliness loss (housekeeping), so losses follow one lease apart.
    std::optional<foundation::Duration> last_liveliness_assert{};
    // When housekeeping last counted an offered-deadline miss: the next
    // period runs from there unless the writer writes. A miss is no write.
    std::optional<foundation::Duration> deadline_missed_at{};
    types::TypeIdentifier type_identifier{};
    // The minimal type identifier of the announced type information; NoType
    // when the writer announces none.
    types::TypeIdentifier announced_type{};
    std::uint64_t deadline_ns = 0;
    std::uint64_t offered_deadline_missed = 0;
    std::uint64_t liveliness_lost = 0;
    std::uint64_t lifespan_ns = 0;
    std::uint64_t lease_ns = 0;
    std::shared_ptr<DurabilityBackend> durability_backend{};
    std::uint32_t ownership_kind = 0;
    std::uint32_t liveliness_kind = 0;
    std::uint32_t durability_kind = 0;
    std::int32_t ownership_strength = 0;
    // RELIABILITY RELIABLE; a reader proxy is reliable when both ends are.
    bool reliable = true;
    // HISTORY KEEP_ALL: a full history whose oldest sample a reliable remote
    // reader has not acknowledged makes a write wait, up to max_blocking_ns
    // (UINT64_MAX: no limit), instead of dropping that sample.
    bool keep_all = false;
    std::uint64_t max_blocking_ns = 0;
    // A KEEP_LAST writer whose engine keeps more for its durability service:
    // its own depth (else 0). A routed reader that lags behind is handed only
    // the newest this many changes of each instance written since it was
    // routed, as the writer's HISTORY keeps them.
    std::uint32_t routed_depth = 0;
    // The durability backend's samples were taken into the writer's history.
    bool replayed = false;
    // 0 final, 1 appendable, 2 mutable: chooses the encapsulation header.
    std::uint8_t extensibility = 0;

    // Readers (GUIDs) whose incompatibility with this writer was counted.
    std::set<rtps::Guid> incompatible_reported{};
    // The readers of this runtime the writer's route feeds, in route order;
    // kept by the route rebuild. A reader newly routed to a durable writer is
    // handed what the history keeps when it joins this list, under the same
    // lock, so it gets every sample once and in order.
    std::vector<RoutedReader> routed_readers{};
};

// What an exclusive reader knows of a matched remote writer's liveliness.
struct RemoteWriterLiveliness {
    std::uint32_t kind = 0;     // its LIVELINESS kind
    std::uint64_t lease_ns = 0;  // 0: never lost
    // When it was matched, and (manual kinds) when a sample of it last
    // arrived or it asserted its liveliness (a HEARTBEAT with the liveliness
    // flag): the lease runs from the later of these and, for AUTOMATIC, the
    // last datagram heard from its participant, for MANUAL_BY_PARTICIPANT the
    // participant's last manual assertion (DcpsRuntime::heard_from).
    foundation::Duration since{};
    // Whether it has been seen lose its liveliness (and so its ownership).
    bool lost = false;
};

// When a remote participant whose writers an exclusive reader follows was
// last heard from, in protocol time: `any` datagram (what keeps its
// AUTOMATIC writers alive), a `manual` assertion of the participant (a
// participant message of the manual kind, a sample or a liveliness
// HEARTBEAT of one of its MANUAL_BY_PARTICIPANT writers: what keeps those
// alive).
struct HeardFrom {
    foundation::Duration any{};
    foundation::Duration manual{};
};

struct UserReaderSlot {
    // Every delivery path puts the reader's samples here.
    UserSampleSender sample_tx;
    // Writer proxies, reassembly, acknowledgements.
    rtps::ReliableReader reader;
    std::string topic_name{};
    std::string type_name{};
    RequestedIncompatibleQosStatus requested_incompatible_qos{};
    std::vector<std::string> partitions{};
    // When a sample last arrived on the receive road (delivered, or held for
    // room in a full history); absent before the first.
    std::optional<foundation::Duration> last_arrival{};
    types::TypeIdentifier type_identifier{};
    // As for a writer.
    types::TypeIdentifier announced_type{};
    SampleCallback sample_callback{};
    std::uint64_t deadline_ns = 0;
    std::uint64_t requested_deadline_missed = 0;
    // Read by the status query: the samples of BEST_EFFORT writers the
    // engine dropped because the reader's history had no room for them.
    std::uint64_t sample_lost = 0;
    // Samples delivered by the receive road (saturating).
    std::uint64_t samples_received = 0;
    std::uint64_t lease_ns = 0;
    std::uint64_t alive_count = 0;
    std::uint64_t not_alive_count = 0;
    // Ownership strength of each matched remote writer.
    std::map<rtps::Guid, std::int32_t> writer_strengths{};
    // Liveliness of each matched remote writer with a lease (EXCLUSIVE
    // readers only): one that is lost leaves what it owned (departed_writers).
    std::map<rtps::Guid, RemoteWriterLiveliness> writer_liveliness{};
    std::uint32_t ownership_kind = 0;
    std::uint32_t liveliness_kind = 0;
    std::uint32_t durability_kind = 0;
    types::TypeConsistencyEnforcementQosPolicy type_consistency{};
    bool writers_alive = true;
    // RELIABILITY RELIABLE requested: a BEST_EFFORT writer is incompatible.
    bool reliable = false;
    // A keyed type (entity kind 0x07): lifecycle changes name an instance.
    bool keyed = false;

    // Writers (GUIDs) whose incompatibility with this reader was counted.
    std::set<rtps::Guid> incompatible_reported{};
    // Matched writers that went away since the data reader last asked
    // (DcpsRuntime::take_departed_writers), oldest first; at most
    // MAX_DEPARTED_WRITERS, the oldest dropped first.
    std::deque<rtps::Guid> departed_writers{};
    static constexpr std::size_t MAX_DEPARTED_WRITERS = 1024;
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
