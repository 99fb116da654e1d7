#pragma once
// What a data writer or data reader hands the runtime when it registers
// (DcpsRuntime::register_user_writer_kind / register_user_reader_kind).
//
//   UserWriterConfig w{.topic_name = "Square", .type_name = "ShapeType", .reliable = true};
//   auto id = runtime->register_user_writer_kind(std::move(w), /*keyed=*/true);
//
// QoS durations are in their wire form (whole seconds and 2^-32 s fractions;
// QOS_DURATION_INFINITE for "none"): the runtime announces them unchanged
// and converts them to nanoseconds for its own checks. Kinds are the DDS
// values as unsigned numbers:
//   durability   0 VOLATILE, 1 TRANSIENT_LOCAL, 2 TRANSIENT, 3 PERSISTENT
//   liveliness   0 AUTOMATIC, 1 MANUAL_BY_PARTICIPANT, 2 MANUAL_BY_TOPIC
//   ownership    0 SHARED, 1 EXCLUSIVE
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qos/duration.hpp"
#include "types/type_identifier.hpp"
#include "types/type_information.hpp"
#include "types/type_matcher.hpp"

namespace kaldrin::dcps {

inline constexpr std::uint32_t DURABILITY_VOLATILE = 0;
inline constexpr std::uint32_t DURABILITY_TRANSIENT_LOCAL = 1;
inline constexpr std::uint32_t DURABILITY_TRANSIENT = 2;
inline constexpr std::uint32_t DURABILITY_PERSISTENT = 3;
inline constexpr std::uint32_t LIVELINESS_AUTOMATIC = 0;
inline constexpr std::uint32_t LIVELINESS_MANUAL_BY_PARTICIPANT = 1;
inline constexpr std::uint32_t LIVELINESS_MANUAL_BY_TOPIC = 2;
inline constexpr std::uint32_t OWNERSHIP_SHARED = 0;
inline constexpr std::uint32_t OWNERSHIP_EXCLUSIVE = 1;

struct UserWriterConfig {
    std::string topic_name;
    std::string type_name;
    // PARTITION names of the writer's publisher.
    std::vector<std::string> partitions;
    std::vector<std::uint8_t> user_data;
    std::vector<std::uint8_t> topic_data;
    std::vector<std::uint8_t> group_data;
    // Offered representations (0 XCDR1, 2 XCDR2); absent: the runtime's
    // RuntimeConfig::data_representation_offer.
    std::optional<std::vector<std::int16_t>> data_representation;
    // The sample type; the none form for the raw-bytes type.
    types::TypeIdentifier type_identifier{};
    // The standard type information the SEDP record announces
    // (PID_TYPE_INFORMATION); absent for a type without one (raw bytes):
    // such an endpoint is matched by type name alone.
    std::optional<types::TypeInformation> type_information;
    qos::QosDuration deadline = qos::QOS_DURATION_INFINITE;
    qos::QosDuration lifespan = qos::QOS_DURATION_INFINITE;
    std::uint32_t ownership_kind = OWNERSHIP_SHARED;
    std::uint32_t liveliness_kind = LIVELINESS_AUTOMATIC;
    qos::QosDuration liveliness_lease_duration = qos::QOS_DURATION_INFINITE;
    std::uint32_t durability_kind = DURABILITY_VOLATILE;
    std::int32_t ownership_strength = 0;
    // RELIABILITY kind RELIABLE.
    bool reliable = true;
    // HISTORY: the KEEP_LAST depth (per instance), or absent for KEEP_ALL.
    // The writer's reliability engine keeps this many samples of each
    // instance for late joiners and repairs. A durable writer passes the
    // larger of its history depth and its durability-service depth.
    std::optional<std::uint32_t> history_depth = 1;
    // KEEP_ALL (no history_depth): the most samples the engine's history
    // holds; 0 for the default of 1024. A TRANSIENT or PERSISTENT writer whose
    // durability service keeps all passes the service's max_samples
    // (UINT64_MAX when unlimited), so late joiners get all it keeps.
    std::uint64_t keep_all_samples = 0;
    // The writer's own HISTORY, when it is KEEP_LAST and the engine keeps
    // more for its durability service (history_depth larger, or absent for a
    // service that keeps all): its depth. Such a writer never waits for its
    // readers: an engine that keeps all keeps the newest keep_all_samples
    // changes and drops the oldest rather than refuse a write. A reader of its
    // runtime that lags behind gets the newest `depth` changes of each
    // instance written since it was routed. Absent: history_depth is the
    // writer's own HISTORY.
    std::optional<std::uint32_t> keep_last_depth;
    // RELIABILITY max_blocking_time: how long a write of a reliable KEEP_ALL
    // writer waits for acknowledgements to free room in a full history
    // before it fails with a timeout (100 ms by default).
    qos::QosDuration max_blocking_time = qos::QOS_DURATION_100_MS;
};

struct UserReaderConfig {
    std::string topic_name;
    std::string type_name;
    std::vector<std::string> partitions;
    std::vector<std::uint8_t> user_data;
    std::vector<std::uint8_t> topic_data;
    std::vector<std::uint8_t> group_data;
    // Accepted representations; absent: the runtime's offer.
    std::optional<std::vector<std::int16_t>> data_representation;
    types::TypeIdentifier type_identifier{};
    // As for a writer.
    std::optional<types::TypeInformation> type_information;
    qos::QosDuration deadline = qos::QOS_DURATION_INFINITE;
    std::uint32_t ownership_kind = OWNERSHIP_SHARED;
    std::uint32_t liveliness_kind = LIVELINESS_AUTOMATIC;
    qos::QosDuration liveliness_lease_duration = qos::QOS_DURATION_INFINITE;
    std::uint32_t durability_kind = DURABILITY_VOLATILE;
    // The type-consistency policy of this reader's type matching; the reader
    // creation hands 1, 1, 0, 0, 0, 1 (coercion allowed, sequence and string
    // bounds ignored), which is the default.
    types::TypeConsistencyEnforcementQosPolicy type_consistency{};
    bool reliable = false;
    // HISTORY: KEEP_ALL holds at most `max_samples` samples (0: the default
    // bound, DEFAULT_KEEP_ALL_MAX_SAMPLES); KEEP_LAST the newest
    // `history_depth` samples of each instance. A data reader sets them from
    // its QoS; a caller of the runtime that sets nothing gets a KEEP_ALL
    // history of 2^32 - 1 samples.
    bool keep_all = true;
    std::uint32_t history_depth = 1;
    std::uint32_t max_samples = UINT32_MAX;
};

// A QoS duration as the endpoint slots hold it: nanoseconds, 0 for none
// (infinite). Negative seconds count as 0.
constexpr std::uint64_t slot_nanos(qos::QosDuration d) noexcept { return qos::to_nanos(d).value_or(0); }

}  // namespace kaldrin::dcps
