#pragma once
// The communication statuses of data writers and readers, and the status
// mask that selects which of them a listener receives.
//
//   StatusMask mask = DATA_AVAILABLE_STATUS | SUBSCRIPTION_MATCHED_STATUS;
//
// Counts are signed 32-bit; handles are InstanceHandle values (0: none).
#include <cstdint>
#include <vector>

#include "dcps/services/instance_handle.hpp"

namespace kaldrin::dcps {

// Set of DDS status bits. A mask of 0 selects nothing.
using StatusMask = std::uint32_t;

// The bits the listener dispatch tests. Other bits may be set and are kept,
// but select nothing.
inline constexpr StatusMask OFFERED_DEADLINE_MISSED_STATUS = 1u << 1;
inline constexpr StatusMask REQUESTED_DEADLINE_MISSED_STATUS = 1u << 2;
inline constexpr StatusMask SAMPLE_LOST_STATUS = 1u << 7;
inline constexpr StatusMask DATA_ON_READERS_STATUS = 1u << 9;
inline constexpr StatusMask DATA_AVAILABLE_STATUS = 1u << 10;
inline constexpr StatusMask LIVELINESS_LOST_STATUS = 1u << 11;
inline constexpr StatusMask PUBLICATION_MATCHED_STATUS = 1u << 13;
inline constexpr StatusMask SUBSCRIPTION_MATCHED_STATUS = 1u << 14;

struct OfferedDeadlineMissedStatus {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    InstanceHandle last_instance_handle = 0;
    friend bool operator==(const OfferedDeadlineMissedStatus&, const OfferedDeadlineMissedStatus&) = default;
};

struct RequestedDeadlineMissedStatus {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    InstanceHandle last_instance_handle = 0;
    friend bool operator==(const RequestedDeadlineMissedStatus&, const RequestedDeadlineMissedStatus&) = default;
};

struct LivelinessLostStatus {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    friend bool operator==(const LivelinessLostStatus&, const LivelinessLostStatus&) = default;
};

struct SampleLostStatus {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    friend bool operator==(const SampleLostStatus&, const SampleLostStatus&) = default;
};

struct PublicationMatchedStatus {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    std::int32_t current_count = 0;
    std::int32_t current_count_change = 0;
    InstanceHandle last_subscription_handle = 0;
    friend bool operator==(const PublicationMatchedStatus&, const PublicationMatchedStatus&) = default;
};

struct SubscriptionMatchedStatus {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    std::int32_t current_count = 0;
    std::int32_t current_count_change = 0;
    InstanceHandle last_publication_handle = 0;
    friend bool operator==(const SubscriptionMatchedStatus&, const SubscriptionMatchedStatus&) = default;
};

// Why the last sample was rejected. Nothing in the system rejects samples.
enum class SampleRejectedStatusKind : std::uint8_t {
    NotRejected = 0,
    RejectedByInstancesLimit = 1,
    RejectedBySamplesLimit = 2,
    RejectedBySamplesPerInstanceLimit = 3,
};

// Nothing in the system raises this status; its counts are what a listener
// is handed.
struct SampleRejectedStatus {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    InstanceHandle last_instance_handle = 0;
    SampleRejectedStatusKind last_reason = SampleRejectedStatusKind::NotRejected;
    friend bool operator==(const SampleRejectedStatus&, const SampleRejectedStatus&) = default;
};

// Nothing in the system raises this status. The four counts, in this order,
// are what a listener is handed.
struct LivelinessChangedStatus {
    std::int32_t alive_count = 0;
    std::int32_t not_alive_count = 0;
    std::int32_t alive_count_change = 0;
    std::int32_t not_alive_count_change = 0;
    InstanceHandle last_publication_handle = 0;
    friend bool operator==(const LivelinessChangedStatus&, const LivelinessChangedStatus&) = default;
};

// One QoS policy that failed a match, with the number of failures.
struct QosPolicyCount {
    std::int32_t policy_id = 0;
    std::int32_t count = 0;
    friend bool operator==(const QosPolicyCount&, const QosPolicyCount&) = default;
};

// Kept per local writer by matching: the failures against remote readers,
// `policies` in the order in which the policies first failed.
struct OfferedIncompatibleQosStatus {
    std::int32_t total_count = 0;
    std::int32_t last_policy_id = 0;
    std::vector<QosPolicyCount> policies;
    friend bool operator==(const OfferedIncompatibleQosStatus&, const OfferedIncompatibleQosStatus&) = default;
};

// Kept per local reader by matching, as the writer's status.
struct RequestedIncompatibleQosStatus {
    std::int32_t total_count = 0;
    std::int32_t last_policy_id = 0;
    std::vector<QosPolicyCount> policies;
    friend bool operator==(const RequestedIncompatibleQosStatus&, const RequestedIncompatibleQosStatus&) = default;
};

// The topic-level status of a participant or topic listener. Nothing in the
// system raises it.
struct InconsistentTopicStatus {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    friend bool operator==(const InconsistentTopicStatus&, const InconsistentTopicStatus&) = default;
};

}  // namespace kaldrin::dcps
