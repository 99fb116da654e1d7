#pragma once
// The QoS records of the DCPS entities, built from the policies of
// policies.hpp. Plain values: a default-constructed record holds the system's
// defaults, a copy is deep and shares nothing with its source.
//
//   DataWriterQos w;                 // RELIABLE (100 ms), VOLATILE, KEEP_LAST 1, ...
//   DataReaderQos r;                 // BEST_EFFORT (100 ms), VOLATILE, KEEP_LAST 1, ...
//   w.durability.kind = DurabilityKind::Persistent;
//   DataWriterQos kept = w;          // the entity keeps its own copy
#include "qos/policies.hpp"

namespace kaldrin::qos {

struct DataWriterQos {
    PartitionQosPolicy partition;
    UserDataQosPolicy user_data;
    TopicDataQosPolicy topic_data;
    GroupDataQosPolicy group_data;
    DataRepresentationQosPolicy representation;
    ReliabilityQosPolicy reliability{ReliabilityKind::Reliable, QOS_DURATION_100_MS};
    DurabilityQosPolicy durability;
    DurabilityServiceQosPolicy durability_service;
    DeadlineQosPolicy deadline;
    LatencyBudgetQosPolicy latency_budget;
    LivelinessQosPolicy liveliness;
    DestinationOrderQosPolicy destination_order;
    LifespanQosPolicy lifespan;
    OwnershipQosPolicy ownership;
    OwnershipStrengthQosPolicy ownership_strength;
    PresentationQosPolicy presentation;
    HistoryQosPolicy history;
    ResourceLimitsQosPolicy resource_limits;
    TransportPriorityQosPolicy transport_priority;
    WriterDataLifecycleQosPolicy writer_data_lifecycle;

    friend bool operator==(const DataWriterQos&, const DataWriterQos&) = default;
};

// No durability service, lifespan, ownership strength, transport priority or
// writer data lifecycle; reliability defaults to BEST_EFFORT.
struct DataReaderQos {
    PartitionQosPolicy partition;
    UserDataQosPolicy user_data;
    TopicDataQosPolicy topic_data;
    GroupDataQosPolicy group_data;
    DataRepresentationQosPolicy representation;
    ReliabilityQosPolicy reliability{ReliabilityKind::BestEffort, QOS_DURATION_100_MS};
    DurabilityQosPolicy durability;
    DeadlineQosPolicy deadline;
    LatencyBudgetQosPolicy latency_budget;
    LivelinessQosPolicy liveliness;
    DestinationOrderQosPolicy destination_order;
    OwnershipQosPolicy ownership;
    PresentationQosPolicy presentation;
    HistoryQosPolicy history;
    ResourceLimitsQosPolicy resource_limits;
    TimeBasedFilterQosPolicy time_based_filter;
    ReaderDataLifecycleQosPolicy reader_data_lifecycle;

    friend bool operator==(const DataReaderQos&, const DataReaderQos&) = default;
};

// The topic's own QoS: the standard DDS topic policies. A topic keeps it;
// writers and readers take their QoS from their own records.
struct TopicQos {
    TopicDataQosPolicy topic_data;
    DurabilityQosPolicy durability;
    DurabilityServiceQosPolicy durability_service;
    DeadlineQosPolicy deadline;
    LatencyBudgetQosPolicy latency_budget;
    LivelinessQosPolicy liveliness;
    ReliabilityQosPolicy reliability{ReliabilityKind::BestEffort, QOS_DURATION_100_MS};
    DestinationOrderQosPolicy destination_order;
    HistoryQosPolicy history;
    ResourceLimitsQosPolicy resource_limits;
    TransportPriorityQosPolicy transport_priority;
    LifespanQosPolicy lifespan;
    OwnershipQosPolicy ownership;
    DataRepresentationQosPolicy representation;

    friend bool operator==(const TopicQos&, const TopicQos&) = default;
};

// Default: presentation INSTANCE without coherent or ordered access, no
// partitions, empty group data.
struct PublisherQos {
    PresentationQosPolicy presentation;
    PartitionQosPolicy partition;
    GroupDataQosPolicy group_data;

    friend bool operator==(const PublisherQos&, const PublisherQos&) = default;
};

// The same fields and defaults as PublisherQos.
struct SubscriberQos {
    PresentationQosPolicy presentation;
    PartitionQosPolicy partition;
    GroupDataQosPolicy group_data;

    friend bool operator==(const SubscriberQos&, const SubscriberQos&) = default;
};

// The participant factory copies `user_data` into the runtime configuration,
// which announces it in SPDP.
struct DomainParticipantQos {
    UserDataQosPolicy user_data;

    friend bool operator==(const DomainParticipantQos&, const DomainParticipantQos&) = default;
};

}  // namespace kaldrin::qos
