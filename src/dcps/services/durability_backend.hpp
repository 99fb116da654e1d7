#pragma once
// DurabilityBackend: where a TRANSIENT or PERSISTENT data writer keeps the
// samples it writes, so that readers matched later still receive them.
//
//   std::shared_ptr<DurabilityBackend> b = std::make_shared<InMemoryDurabilityBackend>(qos.durability_service);
//   b->store(DurabilitySample{topic, body, WallClockTime::now(), key_hash, seq});   // before the runtime write
//   auto samples = b->replay_for_topic(topic);      // instances in key-hash order, each in writing order
//   b->unregister_instance(topic, key_hash, WallClockTime::now());
//   b->cleanup(WallClockTime::now());               // drops instances unregistered long enough ago
//
// TRANSIENT writers use InMemoryDurabilityBackend, PERSISTENT writers
// OnDiskDurabilityBackend. A backend is shared (the writer and the runtime's
// writer slot each hold a reference) and thread-safe.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cdr/key_hash.hpp"
#include "dcps/error.hpp"
#include "qos/duration.hpp"

namespace kaldrin::dcps {

// A wall-clock time: seconds since the UNIX epoch (negative before it) and
// nanoseconds (< 1e9).
struct WallClockTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    static WallClockTime now();
    static WallClockTime from_system(std::chrono::system_clock::time_point tp);

    friend constexpr auto operator<=>(const WallClockTime&, const WallClockTime&) = default;
};

// One kept sample.
struct DurabilitySample {
    // Topic name of the writer.
    std::string topic;
    // The serialized body, without encapsulation header.
    std::vector<std::uint8_t> payload;
    // When the writer stored it (for samples read back from disk: the file's
    // modification time).
    WallClockTime timestamp;
    // The instance's key hash; all zero for a type without key.
    cdr::KeyHash key_hash{};
    // The writer's number of the sample, from 1.
    std::uint64_t sequence = 0;

    friend bool operator==(const DurabilitySample&, const DurabilitySample&) = default;
};

class DurabilityBackend {
public:
    virtual ~DurabilityBackend() = default;

    // Keeps the sample (consumed in every case). OutOfResources when a limit
    // of the durability-service policy is reached, PreconditionNotMet when
    // the store cannot be used.
    virtual DdsResult<void> store(DurabilitySample sample) = 0;

    // Copies of every kept sample of the topic (compared byte for byte),
    // sorted by key hash (bytewise) and then by sequence.
    virtual DdsResult<std::vector<DurabilitySample>> replay_for_topic(std::string_view topic) = 0;

    // Records when the instance was unregistered (replacing an earlier time);
    // an instance the backend does not hold is no error and changes nothing.
    virtual DdsResult<void> unregister_instance(std::string_view topic, const cdr::KeyHash& key_hash,
                                                WallClockTime time) = 0;

    // Drops every instance whose unregister time plus the service cleanup
    // delay is at or before `now`; returns how many were dropped.
    virtual DdsResult<std::uint64_t> cleanup(WallClockTime now) = 0;
};

// The service cleanup delay as (whole seconds, nanoseconds): negative seconds
// count as 0, the fraction gives (fraction * 1e9) >> 32 nanoseconds.
struct CleanupDelay {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};
CleanupDelay cleanup_delay_of(qos::QosDuration service_cleanup_delay) noexcept;

// Whether `time` plus `delay` is representable and at or before `now`.
bool expired(WallClockTime time, CleanupDelay delay, WallClockTime now) noexcept;

}  // namespace kaldrin::dcps
