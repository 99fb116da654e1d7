#pragma once
// The standard DDS QoS policies as plain values. Every record owns its lists;
// copying one copies them. Nothing here validates or locks.
//
// The kind enumerations carry the DDS wire values (stored as unsigned 32-bit
// numbers). Reliability, durability, ownership and liveliness kinds are the
// ones the discovery records use, so a writer's or reader's QoS goes into its
// SEDP record unchanged.
//
// Member defaults are the system's defaults; DataWriterQos, DataReaderQos and
// the entity records (entity_qos.hpp) say where they differ.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qos/duration.hpp"
#include "rtps/records/record_codecs.hpp"
#include "rtps/wire/wire_types.hpp"
#include "types/type_matcher.hpp"

namespace kaldrin::qos {

// BestEffort 1, Reliable 2 (not 0 and 1).
using rtps::ReliabilityKind;
// Volatile 0, TransientLocal 1, Transient 2, Persistent 3.
using rtps::records::DurabilityKind;
// Automatic 0, ManualByParticipant 1, ManualByTopic 2.
using rtps::records::LivelinessKind;
// Shared 0, Exclusive 1.
using rtps::records::OwnershipKind;

enum class HistoryKind : std::uint32_t { KeepLast = 0, KeepAll = 1 };
enum class DestinationOrderKind : std::uint32_t { ByReceptionTimestamp = 0, BySourceTimestamp = 1 };
enum class PresentationAccessScope : std::uint32_t { Instance = 0, Topic = 1, Group = 2 };

// A resource limit or durability-service limit with this value (or any other
// negative value) is never reached.
inline constexpr std::int32_t LENGTH_UNLIMITED = -1;

struct PartitionQosPolicy {
    std::vector<std::string> names;
    friend bool operator==(const PartitionQosPolicy&, const PartitionQosPolicy&) = default;
};

struct UserDataQosPolicy {
    std::vector<std::uint8_t> value;
    friend bool operator==(const UserDataQosPolicy&, const UserDataQosPolicy&) = default;
};

struct TopicDataQosPolicy {
    std::vector<std::uint8_t> value;
    friend bool operator==(const TopicDataQosPolicy&, const TopicDataQosPolicy&) = default;
};

struct GroupDataQosPolicy {
    std::vector<std::uint8_t> value;
    friend bool operator==(const GroupDataQosPolicy&, const GroupDataQosPolicy&) = default;
};

// Representation ids (0 XCDR1, 2 XCDR2). Absent means "not set", which is not
// the same as an empty list.
struct DataRepresentationQosPolicy {
    std::optional<std::vector<std::int16_t>> value;
    friend bool operator==(const DataRepresentationQosPolicy&, const DataRepresentationQosPolicy&) = default;
};

struct ReliabilityQosPolicy {
    ReliabilityKind kind = ReliabilityKind::BestEffort;
    QosDuration max_blocking_time = QOS_DURATION_100_MS;
    friend bool operator==(const ReliabilityQosPolicy&, const ReliabilityQosPolicy&) = default;
};

struct DurabilityQosPolicy {
    DurabilityKind kind = DurabilityKind::Volatile;
    friend bool operator==(const DurabilityQosPolicy&, const DurabilityQosPolicy&) = default;
};

// What a TRANSIENT or PERSISTENT writer's durability backend keeps. The limits
// are unlimited by default.
struct DurabilityServiceQosPolicy {
    QosDuration service_cleanup_delay = QOS_DURATION_ZERO;
    HistoryKind history_kind = HistoryKind::KeepLast;
    std::int32_t history_depth = 1;
    std::int32_t max_samples = LENGTH_UNLIMITED;
    std::int32_t max_instances = LENGTH_UNLIMITED;
    std::int32_t max_samples_per_instance = LENGTH_UNLIMITED;
    friend bool operator==(const DurabilityServiceQosPolicy&, const DurabilityServiceQosPolicy&) = default;
};

struct DeadlineQosPolicy {
    QosDuration period = QOS_DURATION_INFINITE;
    friend bool operator==(const DeadlineQosPolicy&, const DeadlineQosPolicy&) = default;
};

struct LatencyBudgetQosPolicy {
    QosDuration duration = QOS_DURATION_ZERO;
    friend bool operator==(const LatencyBudgetQosPolicy&, const LatencyBudgetQosPolicy&) = default;
};

struct LivelinessQosPolicy {
    LivelinessKind kind = LivelinessKind::Automatic;
    QosDuration lease_duration = QOS_DURATION_INFINITE;
    friend bool operator==(const LivelinessQosPolicy&, const LivelinessQosPolicy&) = default;
};

struct DestinationOrderQosPolicy {
    DestinationOrderKind kind = DestinationOrderKind::ByReceptionTimestamp;
    friend bool operator==(const DestinationOrderQosPolicy&, const DestinationOrderQosPolicy&) = default;
};

struct LifespanQosPolicy {
    QosDuration duration = QOS_DURATION_INFINITE;
    friend bool operator==(const LifespanQosPolicy&, const LifespanQosPolicy&) = default;
};

struct OwnershipQosPolicy {
    OwnershipKind kind = OwnershipKind::Shared;
    friend bool operator==(const OwnershipQosPolicy&, const OwnershipQosPolicy&) = default;
};

struct OwnershipStrengthQosPolicy {
    std::int32_t value = 0;
    friend bool operator==(const OwnershipStrengthQosPolicy&, const OwnershipStrengthQosPolicy&) = default;
};

struct PresentationQosPolicy {
    PresentationAccessScope access_scope = PresentationAccessScope::Instance;
    bool coherent_access = false;
    bool ordered_access = false;
    friend bool operator==(const PresentationQosPolicy&, const PresentationQosPolicy&) = default;
};

struct HistoryQosPolicy {
    HistoryKind kind = HistoryKind::KeepLast;
    std::int32_t depth = 1;
    friend bool operator==(const HistoryQosPolicy&, const HistoryQosPolicy&) = default;
};

// Finite by default, unlike the durability-service limits.
struct ResourceLimitsQosPolicy {
    std::int32_t max_samples = 1000;
    std::int32_t max_instances = 10;
    std::int32_t max_samples_per_instance = 100;
    friend bool operator==(const ResourceLimitsQosPolicy&, const ResourceLimitsQosPolicy&) = default;
};

struct TransportPriorityQosPolicy {
    std::int32_t value = 0;
    friend bool operator==(const TransportPriorityQosPolicy&, const TransportPriorityQosPolicy&) = default;
};

struct WriterDataLifecycleQosPolicy {
    bool autodispose_unregistered_instances = true;
    friend bool operator==(const WriterDataLifecycleQosPolicy&, const WriterDataLifecycleQosPolicy&) = default;
};

struct TimeBasedFilterQosPolicy {
    QosDuration minimum_separation = QOS_DURATION_ZERO;
    friend bool operator==(const TimeBasedFilterQosPolicy&, const TimeBasedFilterQosPolicy&) = default;
};

struct ReaderDataLifecycleQosPolicy {
    QosDuration autopurge_nowriter_samples_delay = QOS_DURATION_INFINITE;
    QosDuration autopurge_disposed_samples_delay = QOS_DURATION_INFINITE;
    friend bool operator==(const ReaderDataLifecycleQosPolicy&, const ReaderDataLifecycleQosPolicy&) = default;
};

// The reader's type-consistency policy lives with the type matcher that
// consumes it; it is named here with the other policies.
using types::TypeConsistencyEnforcementQosPolicy;
using types::TypeConsistencyKind;

}  // namespace kaldrin::qos
