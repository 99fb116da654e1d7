// The QoS records: every default of the writer and reader records against
// the system's table (raw wire values), deep copies, and the duration helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qos/entity_qos.hpp"

namespace kaldrin::qos {
namespace {

// Each checked field carries its dotted name plus an actual and an expected value, all widened to
// int64, so bools, enum kinds, sizes and duration parts can share one comparison loop and one
// failure message format.
struct Field {
    const char* name;
    std::int64_t actual;
    std::int64_t expected;
};

// Widens an enum kind to its raw integer, so a default is checked against the wire value and not
// against an enumerator that could itself be wrong.
std::int64_t v(auto kind) { return static_cast<std::int64_t>(kind); }

// Seconds and fraction of the infinite duration: both parts must match, since the last test shows
// that {0x7fffffff, 0} is not infinite.
constexpr std::int64_t kInfSecs = 0x7fffffff;
constexpr std::int64_t kInfFrac = 0xffffffffu;
// The fraction counts 1/2^32 of a second, so 100 ms is 0.1 × 2^32 = 429496729.6, truncated to
// 0x19999999, the same value the 100 ms case in MillisAndNanos expects.
constexpr std::int64_t k100MsFrac = 0x19999999;

// The fields writer and reader share, with the values both default to.
std::vector<Field> shared_fields(const auto& q) {
    // A braced list builds the vector, so the order here is the order of any failure messages; the
    // bool has_value() is widened to 0 or 1 like the other fields.
    return {
        {"partition.names.size", static_cast<std::int64_t>(q.partition.names.size()), 0},
        {"user_data.size", static_cast<std::int64_t>(q.user_data.value.size()), 0},
        {"topic_data.size", static_cast<std::int64_t>(q.topic_data.value.size()), 0},
        {"group_data.size", static_cast<std::int64_t>(q.group_data.value.size()), 0},
        {"representation.present", q.representation.value.has_value(), 0},
        {"reliability.max_blocking_time.seconds", q.reliability.max_blocking_time.seconds, 0},
        {"reliability.max_blocking_time.fraction", q.reliability.max_blocking_time.fraction, k100MsFrac},
        {"durability.kind", v(q.durability.kind), 0},
        {"deadline.period.seconds", q.deadline.period.seconds, kInfSecs},
        {"deadline.period.fraction", q.deadline.period.fraction, kInfFrac},
        {"latency_budget.duration.seconds", q.latency_budget.duration.seconds, 0},
        {"latency_budget.duration.fraction", q.latency_budget.duration.fraction, 0},
        {"liveliness.kind", v(q.liveliness.kind), 0},
        {"liveliness.lease_duration.seconds", q.liveliness.lease_duration.seconds, kInfSecs},
        {"liveliness.lease_duration.fraction", q.liveliness.lease_duration.fraction, kInfFrac},
        {"destination_order.kind", v(q.destination_order.kind), 0},
        {"ownership.kind", v(q.ownership.kind), 0},
        {"presentation.access_scope", v(q.presentation.access_scope), 0},
        {"presentation.coherent_access", q.presentation.coherent_access, 0},
        {"presentation.ordered_access", q.presentation.ordered_access, 0},
        {"history.kind", v(q.history.kind), 0},
        {"history.depth", q.history.depth, 1},
        {"resource_limits.max_samples", q.resource_limits.max_samples, 1000},
        {"resource_limits.max_instances", q.resource_limits.max_instances, 10},
        {"resource_limits.max_samples_per_instance", q.resource_limits.max_samples_per_instance, 100},
    };
}

// The writer adds its own fields to the shared ones; reliability is expected to be RELIABLE, raw
// value 2, unlike the reader's 1.
TEST(QosRecords, DataWriterDefaults) {
    const DataWriterQos q;
    auto fields = shared_fields(q);
    const std::vector<Field> own = {
        {"reliability.kind (RELIABLE)", v(q.reliability.kind), 2},
        {"durability_service.service_cleanup_delay.seconds", q.durability_service.service_cleanup_delay.seconds, 0},
        {"durability_service.service_cleanup_delay.fraction", q.durability_service.service_cleanup_delay.fraction, 0},
        {"durability_service.history_kind", v(q.durability_service.history_kind), 0},
        {"durability_service.history_depth", q.durability_service.history_depth, 1},
        {"durability_service.max_samples", q.durability_service.max_samples, -1},
        {"durability_service.max_instances", q.durability_service.max_instances, -1},
        {"durability_service.max_samples_per_instance", q.durability_service.max_samples_per_instance, -1},
        {"lifespan.duration.seconds", q.lifespan.duration.seconds, kInfSecs},
        {"lifespan.duration.fraction", q.lifespan.duration.fraction, kInfFrac},
        {"ownership_strength.value", q.ownership_strength.value, 0},
        {"transport_priority.value", q.transport_priority.value, 0},
        {"writer_data_lifecycle.autodispose_unregistered_instances",
         q.writer_data_lifecycle.autodispose_unregistered_instances, 1},
    };
    // Appending keeps the shared fields first, so the whole record is checked in one pass.
    fields.insert(fields.end(), own.begin(), own.end());
    // EXPECT rather than ASSERT, so every wrong default is reported in one run, each tagged with
    // the record and field name.
    for (const auto& f : fields) EXPECT_EQ(f.actual, f.expected) << "DataWriterQos." << f.name;
}

// Same layout as the writer test; the reader's own fields are its BEST_EFFORT reliability,
// time-based filter and the two autopurge delays, expected to be infinite.
TEST(QosRecords, DataReaderDefaults) {
    const DataReaderQos q;
    auto fields = shared_fields(q);
    const std::vector<Field> own = {
        {"reliability.kind (BEST_EFFORT)", v(q.reliability.kind), 1},
        {"time_based_filter.minimum_separation.seconds", q.time_based_filter.minimum_separation.seconds, 0},
        {"time_based_filter.minimum_separation.fraction", q.time_based_filter.minimum_separation.fraction, 0},
        {"reader_data_lifecycle.autopurge_nowriter_samples_delay.seconds",
         q.reader_data_lifecycle.autopurge_nowriter_samples_delay.seconds, kInfSecs},
        {"reader_data_lifecycle.autopurge_nowriter_samples_delay.fraction",
         q.reader_data_lifecycle.autopurge_nowriter_samples_delay.fraction, kInfFrac},
        {"reader_data_lifecycle.autopurge_disposed_samples_delay.seconds",
         q.reader_data_lifecycle.autopurge_disposed_samples_delay.seconds, kInfSecs},
        {"reader_data_lifecycle.autopurge_disposed_samples_delay.fraction",
         q.reader_data_lifecycle.autopurge_disposed_samples_delay.fraction, kInfFrac},
    };
    fields.insert(fields.end(), own.begin(), own.end());
    for (const auto& f : fields) EXPECT_EQ(f.actual, f.expected) << "DataReaderQos." << f.name;
}

// The simpler records are compared through their typed values and operator== instead of raw field
// tables.
TEST(QosRecords, EntityRecordDefaults) {
    const PublisherQos pub;
    const SubscriberQos sub;
    EXPECT_TRUE(pub.partition.names.empty());
    EXPECT_TRUE(pub.group_data.value.empty());
    // The braces give the access scope, coherent_access and ordered_access in that order: Instance
    // scope and both flags false.
    EXPECT_EQ(pub.presentation, (PresentationQosPolicy{PresentationAccessScope::Instance, false, false}));
    EXPECT_EQ(sub.presentation, pub.presentation);
    EXPECT_TRUE(sub.partition.names.empty());
    EXPECT_TRUE(DomainParticipantQos{}.user_data.value.empty());
    const TopicQos topic;
    // Unlike DataWriterQos, whose default reliability kind is 2 (RELIABLE), the topic record
    // defaults to BestEffort.
    EXPECT_EQ(topic.reliability.kind, ReliabilityKind::BestEffort);
    EXPECT_EQ(topic.durability.kind, DurabilityKind::Volatile);
    EXPECT_FALSE(topic.representation.value.has_value());
}

// The representation policy keeps "absent", "empty" and a list apart through
// copies, and a copy shares none of the source's lists.
TEST(QosRecords, CopiesAreDeep) {
    // The three states the representation policy must keep apart: no list, an empty list, and a
    // two-element list.
    const std::vector<std::optional<std::vector<std::int16_t>>> representations = {
        std::nullopt, std::vector<std::int16_t>{}, std::vector<std::int16_t>{2, 0}};
    for (const auto& representation : representations) {
        DataWriterQos w;
        w.partition.names = {"a", "b"};
        w.user_data.value = {1, 2, 3};
        w.topic_data.value = {4};
        w.group_data.value = {5, 6};
        w.representation.value = representation;
        // Copy before any mutation, so equality and has_value are checked on an untouched pair.
        const DataWriterQos copy = w;
        // Needs operator== on the whole record; the later checks then show the two sides are
        // stored apart.
        EXPECT_EQ(copy, w);
        EXPECT_EQ(copy.representation.value.has_value(), representation.has_value());
        // Each list in the source is changed after the copy: an element overwritten, an element
        // appended, or the list cleared; a shared buffer would show the change in the copy.
        w.partition.names[0] = "changed";
        w.partition.names.push_back("c");
        w.user_data.value[0] = 9;
        w.group_data.value.clear();
        // Only a present list can be grown; growing the empty one is what tells an empty copy from
        // a shared one.
        if (w.representation.value) w.representation.value->push_back(7);
        EXPECT_EQ(copy.partition.names, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(copy.user_data.value, (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(copy.group_data.value, (std::vector<std::uint8_t>{5, 6}));
        // Compares against the loop's original value, not the mutated source, so nullopt must stay
        // nullopt and {} must stay {}.
        EXPECT_EQ(copy.representation.value, representation);
    }
    // The reader record gets the same check for the empty-but-present case: after the source gains
    // an element, the copy must still hold an empty list and not nullopt.
    DataReaderQos r;
    r.partition.names = {"p"};
    r.representation.value = std::vector<std::int16_t>{};
    DataReaderQos rc = r;
    r.partition.names.clear();
    r.representation.value->push_back(2);
    EXPECT_EQ(rc.partition.names, (std::vector<std::string>{"p"}));
    // ASSERT stops the test when the list is absent, so the dereference on the next line is never
    // reached with nullopt.
    ASSERT_TRUE(rc.representation.value.has_value());
    EXPECT_TRUE(rc.representation.value->empty());
}

// Each case pairs a millisecond input with the duration it must produce and the nanoseconds that
// duration converts back to.
TEST(QosDuration, MillisAndNanos) {
    struct Case {
        std::uint64_t ms;
        QosDuration d;
        std::uint64_t nanos;
    };
    // Conversions truncate both ways: 100 ms gives 0x19999999, which is 99,999,999.86 ns, reported
    // as 99,999,999; 999 ms gives 0xffbe76c8, read back as 998,999,999 ns.
    const Case cases[] = {
        {0, {0, 0}, 0},
        {100, {0, 0x19999999}, 99'999'999},
        {500, {0, 0x80000000}, 500'000'000},
        {1500, {1, 0x80000000}, 1'500'000'000},
        {2147483647ull * 1000 + 999, {0x7fffffff, 0xffbe76c8}, 2147483647ull * 1'000'000'000 + 998'999'999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qos_duration_from_millis(c.ms), c.d) << c.ms;
        EXPECT_EQ(to_nanos(c.d), c.nanos) << c.ms;
    }
    // 2^31 seconds no longer fits in the seconds field, whose largest value is 0x7fffffff, so the
    // conversion saturates to the infinite duration.
    EXPECT_EQ(qos_duration_from_millis(2147483648ull * 1000), QOS_DURATION_INFINITE);
    // Infinity has no nanosecond value, so to_nanos returns nullopt.
    EXPECT_EQ(to_nanos(QOS_DURATION_INFINITE), std::nullopt);
    // Negative seconds convert to zero nanoseconds; the half-second fraction does not change that.
    EXPECT_EQ(to_nanos(QosDuration{-5, 0x80000000}), 0u);
    EXPECT_TRUE(is_infinite(DataWriterQos{}.deadline.period));
    // Both parts have to match the infinite pattern; the largest seconds value with a zero
    // fraction is still finite.
    EXPECT_FALSE(is_infinite(QosDuration{0x7fffffff, 0}));
}

}  // namespace
}  // namespace kaldrin::qos
