// The requests writers and readers hand the runtime: every field from its
// QoS source, the policies that stay behind, the history depth a writer's
// engine keeps, and the reader's fixed type-consistency policy.
#include "dcps/entities/endpoint_config.hpp"

#include <gtest/gtest.h>

namespace kaldrin::dcps {
namespace {

// Topic shared by every test; each config's topic_name and type_name come from it rather than from
// the QoS.
const TopicInner kTopic{"Square", "ShapeType", EntityState::create()};

// A default writer QoS yields a reliable writer with depth 1, infinite deadline, lifespan and
// lease, shared ownership, automatic liveliness and volatile durability.
TEST(WriterConfig, DefaultQos) {
    const auto c = user_writer_config(kTopic, qos::DataWriterQos{});
    EXPECT_EQ(c.topic_name, "Square");
    EXPECT_EQ(c.type_name, "ShapeType");
    EXPECT_TRUE(c.partitions.empty());
    EXPECT_TRUE(c.user_data.empty() && c.topic_data.empty() && c.group_data.empty());
    // data_representation is optional, and an unset representation policy is not replaced by a
    // default list.
    EXPECT_FALSE(c.data_representation) << "absent stays absent";
    // Nothing in the topic or QoS supplies a type identifier, so it stays empty.
    EXPECT_TRUE(c.type_identifier.is_none());
    EXPECT_EQ(c.deadline, qos::QOS_DURATION_INFINITE);
    EXPECT_EQ(c.lifespan, qos::QOS_DURATION_INFINITE);
    EXPECT_EQ(c.ownership_kind, OWNERSHIP_SHARED);
    EXPECT_EQ(c.liveliness_kind, LIVELINESS_AUTOMATIC);
    EXPECT_EQ(c.liveliness_lease_duration, qos::QOS_DURATION_INFINITE);
    EXPECT_EQ(c.durability_kind, DURABILITY_VOLATILE);
    EXPECT_EQ(c.ownership_strength, 0);
    EXPECT_TRUE(c.reliable);
    EXPECT_EQ(c.history_depth, std::optional<std::uint32_t>(1));
}

// Sets every forwarded policy to a non-default value, so a field read from the wrong policy or
// left at its default shows up.
TEST(WriterConfig, EveryFieldFromItsPolicy) {
    qos::DataWriterQos q;
    q.partition.names = {"a", "b*"};
    q.user_data.value = {1};
    q.topic_data.value = {2, 2};
    q.group_data.value = {3, 3, 3};
    q.representation.value = std::vector<std::int16_t>{0, 2};
    // BEST_EFFORT clears reliable; the 5 ms blocking time is not part of the config.
    q.reliability = {qos::ReliabilityKind::BestEffort, qos::qos_duration_from_millis(5)};
    q.durability.kind = qos::DurabilityKind::TransientLocal;
    q.deadline.period = qos::qos_duration_from_millis(250);
    // This duration must compare equal to the same seconds and nanoseconds pair afterwards, so it
    // is passed through unchanged.
    q.lifespan.duration = qos::QosDuration{3, 0x80000000};
    q.ownership.kind = qos::OwnershipKind::Exclusive;
    // A negative strength is forwarded as is.
    q.ownership_strength.value = -7;
    q.liveliness = {qos::LivelinessKind::ManualByTopic, qos::QosDuration{1, 0}};
    // KEEP_LAST 40 becomes history_depth 40, since durability is TRANSIENT_LOCAL and no durability
    // service applies.
    q.history = {qos::HistoryKind::KeepLast, 40};
    // Policies that stay in the writer's record.
    q.latency_budget.duration = qos::QosDuration{9, 0};
    q.resource_limits.max_samples = 3;
    q.transport_priority.value = 99;
    const auto c = user_writer_config(kTopic, q);
    EXPECT_EQ(c.partitions, q.partition.names);
    EXPECT_EQ(c.user_data, q.user_data.value);
    EXPECT_EQ(c.topic_data, q.topic_data.value);
    EXPECT_EQ(c.group_data, q.group_data.value);
    EXPECT_EQ(c.data_representation, q.representation.value);
    EXPECT_FALSE(c.reliable);
    EXPECT_EQ(c.durability_kind, DURABILITY_TRANSIENT_LOCAL);
    EXPECT_EQ(c.deadline, q.deadline.period);
    EXPECT_EQ(c.lifespan, (qos::QosDuration{3, 0x80000000}));
    EXPECT_EQ(c.ownership_kind, OWNERSHIP_EXCLUSIVE);
    EXPECT_EQ(c.ownership_strength, -7);
    EXPECT_EQ(c.liveliness_kind, LIVELINESS_MANUAL_BY_TOPIC);
    EXPECT_EQ(c.liveliness_lease_duration, (qos::QosDuration{1, 0}));
    EXPECT_EQ(c.history_depth, std::optional<std::uint32_t>(40));
}

// One kept-depth case: writer durability and history, the durability service's history kind and
// depth, and the expected engine depth, where nullopt means keep all.
struct DepthCase {
    const char* name;
    qos::DurabilityKind durability;
    qos::HistoryQosPolicy history;
    qos::HistoryKind service_kind;
    std::int32_t service_depth;
    std::optional<std::uint32_t> depth;
};

class KeptDepth : public ::testing::TestWithParam<DepthCase> {};

// Only durability, history and the durability service change; everything else keeps its default.
TEST_P(KeptDepth, HistoryAndDurabilityService) {
    const auto& c = GetParam();
    qos::DataWriterQos q;
    q.durability.kind = c.durability;
    q.history = c.history;
    q.durability_service.history_kind = c.service_kind;
    q.durability_service.history_depth = c.service_depth;
    EXPECT_EQ(user_writer_config(kTopic, q).history_depth, c.depth);
}

// Volatile KEEP_LAST 5 keeps 5 and ignores the service's 50. KEEP_ALL gives no depth. Depth 0 is
// raised to 1. TRANSIENT takes the larger of history 2 and service 20, which is 20. PERSISTENT
// with history 30 over service 20 keeps 30. A service that keeps all gives no depth even under
// KEEP_LAST 3. TRANSIENT_LOCAL keeps its own 4 and ignores a service depth of 90.
INSTANTIATE_TEST_SUITE_P(Kinds, KeptDepth,
                         ::testing::Values(DepthCase{"volatile_keep_last",
                                                     qos::DurabilityKind::Volatile,
                                                     {qos::HistoryKind::KeepLast, 5},
                                                     qos::HistoryKind::KeepLast,
                                                     50,
                                                     5},
                                           DepthCase{"keep_all",
                                                     qos::DurabilityKind::Volatile,
                                                     {qos::HistoryKind::KeepAll, 5},
                                                     qos::HistoryKind::KeepLast,
                                                     1,
                                                     std::nullopt},
                                           DepthCase{"depth_below_one",
                                                     qos::DurabilityKind::Volatile,
                                                     {qos::HistoryKind::KeepLast, 0},
                                                     qos::HistoryKind::KeepLast,
                                                     1,
                                                     1},
                                           DepthCase{"transient_service_deeper",
                                                     qos::DurabilityKind::Transient,
                                                     {qos::HistoryKind::KeepLast, 2},
                                                     qos::HistoryKind::KeepLast,
                                                     20,
                                                     20},
                                           DepthCase{"persistent_history_deeper",
                                                     qos::DurabilityKind::Persistent,
                                                     {qos::HistoryKind::KeepLast, 30},
                                                     qos::HistoryKind::KeepLast,
                                                     20,
                                                     30},
                                           DepthCase{"persistent_service_keep_all",
                                                     qos::DurabilityKind::Persistent,
                                                     {qos::HistoryKind::KeepLast, 3},
                                                     qos::HistoryKind::KeepAll,
                                                     1,
                                                     std::nullopt},
                                           DepthCase{"transient_local_ignores_service",
                                                     qos::DurabilityKind::TransientLocal,
                                                     {qos::HistoryKind::KeepLast, 4},
                                                     qos::HistoryKind::KeepLast,
                                                     90,
                                                     4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A KEEP_ALL engine history of a writer whose durability service keeps all
// holds what the service may keep: its max_samples, every sample when
// unlimited. Other writers leave it to the runtime's default (0).
TEST(WriterConfig, KeepAllSamplesFollowADurabilityServiceThatKeepsAll) {
    // One case: durability, the service's history kind and max_samples, and the expected
    // keep_all_samples.
    struct Case {
        const char* what;
        qos::DurabilityKind durability;
        qos::HistoryKind service_kind;
        std::int32_t service_max_samples;
        std::uint64_t kept;
    };
    // An unlimited KEEP_ALL service maps to UINT64_MAX, a limit of 5000 to 5000. A KEEP_LAST
    // service or TRANSIENT_LOCAL durability leaves 0 however max_samples is set.
    const std::vector<Case> cases = {
        {"transient, service keeps all, unlimited", qos::DurabilityKind::Transient, qos::HistoryKind::KeepAll,
         qos::LENGTH_UNLIMITED, UINT64_MAX},
        {"persistent, service keeps all up to 5000", qos::DurabilityKind::Persistent, qos::HistoryKind::KeepAll, 5000,
         5000},
        {"persistent, service keeps the last", qos::DurabilityKind::Persistent, qos::HistoryKind::KeepLast,
         qos::LENGTH_UNLIMITED, 0},
        {"transient local: no service", qos::DurabilityKind::TransientLocal, qos::HistoryKind::KeepAll,
         qos::LENGTH_UNLIMITED, 0},
    };
    for (const auto& c : cases) {
        qos::DataWriterQos q;
        // The writer keeps all, so history_depth is nullopt in every case and its depth of 1 has
        // no effect.
        q.history = {qos::HistoryKind::KeepAll, 1};
        q.durability.kind = c.durability;
        q.durability_service.history_kind = c.service_kind;
        q.durability_service.max_samples = c.service_max_samples;
        const auto config = user_writer_config(kTopic, q);
        EXPECT_EQ(config.history_depth, std::nullopt) << c.what;
        EXPECT_EQ(config.keep_all_samples, c.kept) << c.what;
    }
}

// Checks reader defaults first, then every forwarded reader policy on a second config from the
// same QoS object.
TEST(ReaderConfig, EveryFieldFromItsPolicy) {
    qos::DataReaderQos q;
    const auto d = user_reader_config(kTopic, q);
    // Unlike the writer, whose default converts to reliable, a default reader is not reliable.
    EXPECT_FALSE(d.reliable) << "the reader default is BEST_EFFORT";
    EXPECT_TRUE(d.type_identifier.is_none());
    // The reader's type-consistency policy is expected to be exactly this fixed value whatever the
    // reader QoS holds.
    EXPECT_EQ(d.type_consistency, (types::TypeConsistencyEnforcementQosPolicy{
                                      true, true, false, false, false, types::TypeConsistencyKind::AllowTypeCoercion}));

    // Each policy below gets a non-default value, so a field copied from the wrong source fails
    // its check.
    q.partition.names = {"x"};
    q.user_data.value = {4};
    q.topic_data.value = {5};
    q.group_data.value = {6};
    q.representation.value = std::vector<std::int16_t>{2};
    q.reliability.kind = qos::ReliabilityKind::Reliable;
    // PERSISTENT durability maps straight to DURABILITY_PERSISTENT.
    q.durability.kind = qos::DurabilityKind::Persistent;
    q.deadline.period = qos::QosDuration{2, 0};
    q.ownership.kind = qos::OwnershipKind::Exclusive;
    // MANUAL_BY_PARTICIPANT and its 4 s lease are carried as a kind and duration pair.
    q.liveliness = {qos::LivelinessKind::ManualByParticipant, qos::QosDuration{4, 0}};
    q.time_based_filter.minimum_separation = qos::QosDuration{1, 0};  // stays in the reader
    // Built after the changes so topic names, data fields and policies are all checked against the
    // altered QoS.
    const auto c = user_reader_config(kTopic, q);
    EXPECT_EQ(c.topic_name, "Square");
    EXPECT_EQ(c.type_name, "ShapeType");
    EXPECT_EQ(c.partitions, q.partition.names);
    EXPECT_EQ(c.user_data, q.user_data.value);
    EXPECT_EQ(c.topic_data, q.topic_data.value);
    EXPECT_EQ(c.group_data, q.group_data.value);
    EXPECT_EQ(c.data_representation, q.representation.value);
    EXPECT_TRUE(c.reliable);
    EXPECT_EQ(c.durability_kind, DURABILITY_PERSISTENT);
    EXPECT_EQ(c.deadline, (qos::QosDuration{2, 0}));
    EXPECT_EQ(c.ownership_kind, OWNERSHIP_EXCLUSIVE);
    EXPECT_EQ(c.liveliness_kind, LIVELINESS_MANUAL_BY_PARTICIPANT);
    EXPECT_EQ(c.liveliness_lease_duration, (qos::QosDuration{4, 0}));
}

}  // namespace
}  // namespace kaldrin::dcps
