// The rules that decide whether a writer may feed a reader, what a failed
// pair leaves in the local endpoint's status, and the representation a new
// reader proxy gets.
#include "dcps/runtime/compatibility.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcps/runtime/user_endpoint_config.hpp"

namespace kaldrin::dcps {
namespace {

// Nanoseconds per second, used for the deadline and lease values in the table.
constexpr std::uint64_t S = 1'000'000'000;

// One endpoint's QoS. The defaults are volatile, no deadline, automatic liveliness with no lease,
// shared ownership, best effort, no partitions and an empty type.
struct Side {
    std::uint32_t durability = DURABILITY_VOLATILE;
    std::uint64_t deadline_ns = 0;
    std::uint32_t liveliness = LIVELINESS_AUTOMATIC;
    std::uint64_t lease_ns = 0;
    std::uint32_t ownership = OWNERSHIP_SHARED;
    bool reliable = false;
    std::vector<std::string> partitions{};
    types::TypeIdentifier type{};

    // The EndpointQos points at this Side's type member, so the Side must outlive the returned
    // value.
    EndpointQos qos() const {
        return EndpointQos{durability, deadline_ns, liveliness, lease_ns, ownership, reliable, partitions, &type};
    }
};

// Writer first, reader second, with the default type-consistency policy. The result is nullopt
// when the pair matches, otherwise the id of the first policy that fails.
std::optional<std::int32_t> test_pair(const Side& w, const Side& r) {
    return first_incompatible_policy(w.qos(), r.qos(), types::TypeConsistencyEnforcementQosPolicy{});
}

// Minimal-hash identifiers that differ only in their first byte, so equal arguments give equal
// ids.
types::TypeIdentifier hash_id(std::uint8_t first) {
    types::EquivalenceHash h{};
    h[0] = first;
    return types::TypeIdentifier::minimal_hash(h);
}

TEST(Compatibility, PolicyTable) {
    struct Case {
        const char* what;
        Side writer;
        Side reader;
        std::optional<std::int32_t> expected;
    };
    // The last three cases fix the test order: durability before deadline, ownership before
    // reliability, and reliability before partition.
    const std::vector<Case> cases = {
        {"defaults", {}, {}, std::nullopt},
        {"volatile writer, transient-local reader", {}, {.durability = 1}, POLICY_ID_DURABILITY},
        {"persistent writer, persistent reader", {.durability = 3}, {.durability = 3}, std::nullopt},
        {"persistent writer, volatile reader", {.durability = 3}, {}, std::nullopt},
        {"deadline 2 s offered, 1 s requested", {.deadline_ns = 2 * S}, {.deadline_ns = S}, POLICY_ID_DEADLINE},
        // No deadline is an infinite one: it satisfies only an infinite request.
        {"deadline none offered, 1 s requested", {}, {.deadline_ns = S}, POLICY_ID_DEADLINE},
        {"deadline 1 s offered, none requested", {.deadline_ns = S}, {}, std::nullopt},
        {"deadline 1 s offered, 1 s requested", {.deadline_ns = S}, {.deadline_ns = S}, std::nullopt},
        {"deadline none offered, none requested", {}, {}, std::nullopt},
        {"automatic writer, manual-by-topic reader",
         {.lease_ns = S},
         {.liveliness = 2, .lease_ns = S},
         POLICY_ID_LIVELINESS},
        {"lease 2 s offered, 1 s requested", {.lease_ns = 2 * S}, {.lease_ns = S}, POLICY_ID_LIVELINESS},
        {"exclusive writer, shared reader", {.ownership = 1}, {}, POLICY_ID_OWNERSHIP},
        // The reliability mend: a RELIABLE reader is never fed by a BEST_EFFORT writer.
        {"best-effort writer, reliable reader", {}, {.reliable = true}, POLICY_ID_RELIABILITY},
        {"reliable writer, best-effort reader", {.reliable = true}, {}, std::nullopt},
        {"partitions empty, reader {\"\", a}", {}, {.partitions = {"", "a"}}, std::nullopt},
        {"partitions {a}, {b}", {.partitions = {"a"}}, {.partitions = {"b"}}, POLICY_ID_PARTITION},
        {"wildcard writer {a*}, reader {ab}", {.partitions = {"a*"}}, {.partitions = {"ab"}}, std::nullopt},
        {"writer {AB}, wildcard reader {A*}", {.partitions = {"AB"}}, {.partitions = {"A*"}}, std::nullopt},
        {"{A?} does not match {ABC}", {.partitions = {"ABC"}}, {.partitions = {"A?"}}, POLICY_ID_PARTITION},
        {"two patterns never match", {.partitions = {"a*"}}, {.partitions = {"a*"}}, POLICY_ID_PARTITION},
        {"{*} matches the default partition", {}, {.partitions = {"*"}}, std::nullopt},
        {"{x, b*} matches {y, bc}", {.partitions = {"x", "b*"}}, {.partitions = {"y", "bc"}}, std::nullopt},
        {"partitions {a}, empty", {.partitions = {"a"}}, {}, POLICY_ID_PARTITION},
        {"partitions {x, a}, {a}", {.partitions = {"x", "a"}}, {.partitions = {"a"}}, std::nullopt},
        {"one raw-bytes side never fails the type test", {.type = hash_id(1)}, {}, std::nullopt},
        {"different equivalence hashes", {.type = hash_id(1)}, {.type = hash_id(2)}, POLICY_ID_TYPE_CONSISTENCY},
        {"identical equivalence hashes", {.type = hash_id(1)}, {.type = hash_id(1)}, std::nullopt},
        // The first failure in test order wins.
        {"durability before deadline",
         {.deadline_ns = 2 * S},
         {.durability = 1, .deadline_ns = S},
         POLICY_ID_DURABILITY},
        {"ownership before reliability before partition",
         {.ownership = 1, .partitions = {"a"}},
         {.reliable = true, .partitions = {"b"}},
         POLICY_ID_OWNERSHIP},
        {"reliability before partition",
         {.partitions = {"a"}},
         {.reliable = true, .partitions = {"b"}},
         POLICY_ID_RELIABILITY},
    };
    // The case's description is streamed into the failure, so a mismatch names the row.
    for (const auto& c : cases) EXPECT_EQ(test_pair(c.writer, c.reader), c.expected) << c.what;
}

// Covers *, ?, bracket sets and ranges, negation by ! or ^, and a backslash escape. An unclosed
// "[" matches itself, and "]" right after "[" is a member of the set.
TEST(Compatibility, PartitionPatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"A*", "AB", true},       {"A*", "A", true},         {"A*", "BA", false},     {"*B", "AB", true},
        {"A?C", "ABC", true},     {"A?C", "AC", false},      {"*", "", true},         {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false}, {"[ab]x", "bx", true},   {"[ab]x", "cx", false},  {"[a-c]", "b", true},
        {"[!a-c]", "b", false},   {"[!a-c]", "d", true},     {"[^a]", "b", true},     {"[ab", "[ab", true},
        {"a\\*", "a*", true},     {"a\\*", "ab", false},     {"[]]", "]", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(partition_pattern_matches(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
    }
    // "*", "?" and "[" count as wildcards; "." does not.
    EXPECT_TRUE(partition_has_wildcard("a*"));
    EXPECT_TRUE(partition_has_wildcard("?"));
    EXPECT_TRUE(partition_has_wildcard("[x]"));
    EXPECT_FALSE(partition_has_wildcard("plain.name"));
}

// Ids without a name, such as 9 and 17, map to "OTHER".
TEST(Compatibility, PolicyNames) {
    EXPECT_EQ(qos_policy_name(2), "DURABILITY");
    EXPECT_EQ(qos_policy_name(4), "DEADLINE");
    EXPECT_EQ(qos_policy_name(9), "OTHER");
    EXPECT_EQ(qos_policy_name(10), "PARTITION");
    EXPECT_EQ(qos_policy_name(11), "RELIABILITY");
    EXPECT_EQ(qos_policy_name(17), "OTHER");
    EXPECT_EQ(qos_policy_name(23), "TYPE_CONSISTENCY_ENFORCEMENT");
}

// Keeps every recorded event so the tests can inspect names and attributes afterwards.
class RecordingSink final : public foundation::Sink {
public:
    void record(const foundation::Event& e) override { events.push_back(e); }
    std::vector<foundation::Event> events;
};

// Reader-kind entity id whose last key byte is the argument. Distinct keys give distinct remote
// endpoints.
rtps::Guid guid(std::uint8_t key) {
    rtps::Guid g;
    g.prefix.bytes[0] = 0x42;
    g.entity_id = rtps::EntityId{{0, 0, key}, rtps::EntityKind::UserReaderWithKey};
    return g;
}

// Five rounds make 15 reports but only three distinct (reader, policy) pairs. That gives a total
// of 3, DEADLINE (4) counted twice, PARTITION (10) once, PARTITION as last policy, and one event
// per pair.
TEST(Compatibility, EachPairIsCountedOnceWithItsEvent) {
    UserWriterSlot slot{.writer = rtps::ReliableWriter(rtps::ReliableWriterConfig{})};
    slot.topic_name = "Square";
    RecordingSink sink;
    // Two readers fail on DEADLINE, one on PARTITION; each again and again.
    for (int round = 0; round < 5; ++round) {
        report_incompatible(slot, guid(1), POLICY_ID_DEADLINE, sink);
        report_incompatible(slot, guid(2), POLICY_ID_DEADLINE, sink);
        report_incompatible(slot, guid(3), POLICY_ID_PARTITION, sink);
    }
    const auto& st = slot.offered_incompatible_qos;
    EXPECT_EQ(st.total_count, 3);
    EXPECT_EQ(st.last_policy_id, POLICY_ID_PARTITION);
    EXPECT_EQ(st.policies, (std::vector<QosPolicyCount>{{4, 2}, {10, 1}}));
    ASSERT_EQ(sink.events.size(), 3u);
    const auto& e = sink.events[2];
    EXPECT_EQ(e.name(), "qos.incompatible.offered");
    // The class code shifted above the subclass must combine to 1.
    EXPECT_EQ((e.class_code() << 8) | e.subclass_code(), 1);
    ASSERT_EQ(e.attrs().size(), 3u);
    EXPECT_EQ(e.attrs()[0], (foundation::Event::Attr{"topic", "Square"}));
    EXPECT_EQ(e.attrs()[1], (foundation::Event::Attr{"remote_reader", rtps::to_string(guid(3))}));
    EXPECT_EQ(e.attrs()[2], (foundation::Event::Attr{"policy", "PARTITION"}));
}

// A reader slot fills the requested status rather than the offered one. Only the first report of a
// pair returns true and emits an event, whose remote attribute is named "remote_writer".
TEST(Compatibility, RequestedStatusAndEventOfAReader) {
    UserReaderSlot slot{.sample_tx = make_sample_channel(SampleBound{}).first,
                        .reader = rtps::ReliableReader(rtps::ReliableReaderConfig{})};
    slot.topic_name = "T";
    RecordingSink sink;
    EXPECT_TRUE(report_incompatible(slot, guid(9), POLICY_ID_RELIABILITY, sink));
    EXPECT_FALSE(report_incompatible(slot, guid(9), POLICY_ID_RELIABILITY, sink));
    EXPECT_EQ(slot.requested_incompatible_qos.total_count, 1);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].name(), "qos.incompatible.requested");
    EXPECT_EQ(sink.events[0].attrs()[1].first, "remote_writer");
    EXPECT_EQ(sink.events[0].attrs()[2].second, "RELIABILITY");
}

// Counts already at INT32_MAX stay there on a new pair instead of wrapping.
TEST(Compatibility, CountsSaturate) {
    UserWriterSlot slot{.writer = rtps::ReliableWriter(rtps::ReliableWriterConfig{})};
    slot.offered_incompatible_qos.total_count = INT32_MAX;
    slot.offered_incompatible_qos.policies = {{2, INT32_MAX}};
    foundation::NullSink sink;
    report_incompatible(slot, guid(1), 2, sink);
    EXPECT_EQ(slot.offered_incompatible_qos.total_count, INT32_MAX);
    EXPECT_EQ(slot.offered_incompatible_qos.policies[0].count, INT32_MAX);
}

TEST(Compatibility, RepresentationNegotiation) {
    const std::vector<std::int16_t> offered{2, 0};
    const std::vector<std::int16_t> accepts_xcdr1{0};
    // With the flag set, offers are tried in order: 2 is not accepted, 0 is, so the result is 0.
    EXPECT_EQ(negotiated_representation(offered, accepts_xcdr1, true), 0);
    // Only the first offer counts: no result, the proxy keeps XCDR2.
    EXPECT_EQ(negotiated_representation(offered, accepts_xcdr1, false), 2);
    // An empty list counts as [XCDR1].
    EXPECT_EQ(negotiated_representation({}, std::vector<std::int16_t>{2, 0}, false), 0);
}

// Of the ids listed, only the one in the last check is refused the lifecycle key. The local
// vendor, the unknown vendor and the other two ids all read it.
TEST(Compatibility, LifecycleKeyForEveryVendorButFastDds) {
    EXPECT_TRUE(reads_lifecycle_key(rtps::VENDORID_KALDRIN));
    EXPECT_TRUE(reads_lifecycle_key(rtps::VendorId{{0x01, 0x10}}));  // Cyclone DDS
    EXPECT_TRUE(reads_lifecycle_key(rtps::VendorId{{0x01, 0x01}}));  // RTI Connext
    EXPECT_TRUE(reads_lifecycle_key(rtps::VENDORID_UNKNOWN));
    EXPECT_FALSE(reads_lifecycle_key(rtps::VendorId{{0x01, 0x0F}}));  // Fast DDS
}

TEST(Compatibility, SlotDurations) {
    // Infinite and negative durations both map to 0, the same value the table uses for no
    // deadline.
    EXPECT_EQ(slot_nanos(qos::QOS_DURATION_INFINITE), 0u);
    EXPECT_EQ(slot_nanos(qos::QosDuration{-5, 0}), 0u);
    // The fraction counts 2^32ths of a second: 0x80000000 is half a second, giving 1.5e9 ns.
    EXPECT_EQ(slot_nanos(qos::QosDuration{1, 0x80000000u}), 1'500'000'000u);
    // 0x19999999 / 2^32 is just under 0.1 s, and truncation gives 99,999,999 ns.
    EXPECT_EQ(slot_nanos(qos::QosDuration{0, 0x19999999u}), 99'999'999u);
}

}  // namespace
}  // namespace kaldrin::dcps
