#pragma once
// InstanceTracker: the per-writer and per-reader instance table, one record
// per 16-byte key hash, each with a local InstanceHandle.
//
//   InstanceTracker t;                                         // handles 1, 2, ...
//   InstanceHandle h = t.register_instance(kh, holder, now);   // writer side
//   auto [h2, created] = t.observe_sample(kh, holder, now);    // reader side
//   t.dispose(h, now); t.unregister(h, now);
//   t.should_accept_sample_under_exclusive_ownership(kh, writer, strength);
//   t.release_ownership(writer);                               // the writer went away
//   t.should_deliver_under_time_based_filter(kh, now, sep_ns); t.record_delivery(kh, now);
//   t.autopurge(now, disposed_ns, no_writers_ns);
//
// The tracker decides nothing on its own: the endpoint code calls each
// operation with the time and the QoS values to use. No operation fails.
// Copies share the table and the handle counter; handles are local to one
// tracker (every new tracker hands out 1 first).
//
// Thread-safe: one mutex over the table, taken once per operation. A table
// left inconsistent by a holder that ended with a fatal error is used as it is.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cdr/key_hash.hpp"
#include "dcps/services/instance_handle.hpp"
#include "foundation/guarded.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

using Nanos128 = unsigned __int128;

// A delay of autopurge that never expires.
inline constexpr Nanos128 INFINITE_NANOS = ~Nanos128{0};

// A wall-clock time: seconds since the UNIX epoch and nanoseconds.
struct InstanceTime {
    std::int32_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    // max(seconds, 0) * 1e9 + nanoseconds.
    constexpr Nanos128 as_nanos() const noexcept {
        return static_cast<Nanos128>(seconds < 0 ? 0 : seconds) * 1'000'000'000u + nanoseconds;
    }
    // The system clock now, seconds capped at 0x7fffffff.
    static InstanceTime now();

    friend constexpr bool operator==(const InstanceTime&, const InstanceTime&) = default;
};

enum class InstanceState : std::uint32_t {
    Alive = 0,
    NotAliveDisposed = 1,
    NotAliveNoWriters = 2,
};

struct InstanceOwner {
    rtps::Guid writer;
    std::int32_t strength = 0;

    friend bool operator==(const InstanceOwner&, const InstanceOwner&) = default;
};

struct InstanceRecord {
    // The key holder bytes received when the record was created.
    std::vector<std::uint8_t> key_holder;
    // Current exclusive owner.
    std::optional<InstanceOwner> owner;
    InstanceHandle handle = 0;
    // Last register, observed sample, dispose or unregister that carried a time.
    std::optional<InstanceTime> last_update;
    // Last delivery let through by the time-based filter.
    std::optional<InstanceTime> last_delivery;
    std::optional<InstanceTime> disposed_at;
    std::optional<InstanceTime> no_writers_at;
    // Times the instance came back to ALIVE from NOT_ALIVE_DISPOSED /
    // NOT_ALIVE_NO_WRITERS (saturating at 2147483647).
    std::int32_t disposed_generation_count = 0;
    std::int32_t no_writers_generation_count = 0;
    // Registrations not yet unregistered (writer side), saturating.
    std::uint32_t registrations = 0;
    // Samples observed (reader side), saturating.
    std::uint32_t samples = 0;
    // View state NEW.
    bool is_new = true;
    InstanceState state = InstanceState::Alive;

    friend bool operator==(const InstanceRecord&, const InstanceRecord&) = default;
};

class InstanceTracker {
public:
    using KeyHash = cdr::KeyHash;

    struct Observed {
        InstanceHandle handle = 0;
        bool created = false;
    };

    // An empty tracker whose counter stands at 1.
    InstanceTracker();
    // An empty tracker whose next handle is `next` (0 is still skipped);
    // lets tests reach the wrap-around of the counter.
    static InstanceTracker starting_at(InstanceHandle next);

    // Writer side: the instance's handle, creating the record (with a copy of
    // the holder) when there is none; a NOT_ALIVE instance becomes ALIVE and
    // the generation count of the state it leaves rises. Counts one
    // registration; a given time becomes last_update.
    InstanceHandle register_instance(const KeyHash& key_hash, std::vector<std::uint8_t> key_holder,
                                     std::optional<InstanceTime> time);

    // Reader side: as register_instance, but a NOT_ALIVE instance also becomes
    // NEW again, and one sample is counted instead of a registration.
    Observed observe_sample(const KeyHash& key_hash, std::vector<std::uint8_t> key_holder,
                            std::optional<InstanceTime> time);

    std::optional<InstanceHandle> lookup(const KeyHash& key_hash) const;
    std::optional<InstanceRecord> get_by_handle(InstanceHandle handle) const;

    // NOT_ALIVE_DISPOSED whatever the state was; a given time becomes
    // last_update and disposed_at. False (and nothing changes) for a handle
    // this tracker does not know.
    bool dispose(InstanceHandle handle, std::optional<InstanceTime> time);

    // One registration less; the last one (or any, on the reader side) makes
    // an instance that is not disposed NOT_ALIVE_NO_WRITERS, with no_writers_at
    // set to a given time. False for an unknown handle.
    bool unregister(InstanceHandle handle, std::optional<InstanceTime> time);

    // Exclusive ownership: accept when there is no record; with no owner or a
    // stronger writer, or an equally strong writer with a greater GUID
    // (bytewise), the writer becomes the owner and is accepted; the owner
    // itself is accepted; anyone else is refused.
    bool should_accept_sample_under_exclusive_ownership(const KeyHash& key_hash, const rtps::Guid& writer,
                                                        std::int32_t strength);

    // Clears the owner of every instance that `writer` owns, so the next
    // sample of any remaining writer takes the ownership over. The runtime
    // calls it when the writer is unmatched. Returns how many were released.
    std::size_t release_ownership(const rtps::Guid& writer);

    // Deliver when the separation is 0, when there is no record or no
    // delivery yet, when now lies before the last delivery, or when at least
    // `minimum_separation_ns` passed since it. Only answers; the caller
    // records what it lets through with record_delivery.
    bool should_deliver_under_time_based_filter(const KeyHash& key_hash, InstanceTime now,
                                                Nanos128 minimum_separation_ns) const;
    void record_delivery(const KeyHash& key_hash, InstanceTime now);

    // Removes every instance disposed (with a time) for at least
    // `disposed_delay_ns`, or without writers (with a time) for at least
    // `no_writers_delay_ns`; INFINITE_NANOS never purges. Returns how many
    // were removed.
    std::size_t autopurge(InstanceTime now, Nanos128 disposed_delay_ns, Nanos128 no_writers_delay_ns);

    // Number of instances held.
    std::size_t size() const;

private:
    struct Inner {
        std::map<KeyHash, InstanceRecord> records;
        std::unordered_map<InstanceHandle, KeyHash> by_handle;
    };

    explicit InstanceTracker(InstanceHandle next);
    InstanceHandle allocate_handle();
    // The record, created if missing; the bool tells whether it was created.
    std::pair<InstanceRecord*, bool> find_or_create(Inner& inner, const KeyHash& key_hash,
                                                    std::vector<std::uint8_t>& key_holder);

    std::shared_ptr<foundation::Guarded<Inner>> inner_;
    std::shared_ptr<std::atomic<InstanceHandle>> next_handle_;
};

}  // namespace kaldrin::dcps
