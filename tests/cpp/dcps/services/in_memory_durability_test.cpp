// The in-memory durability backend: limits of the durability-service policy,
// KEEP_LAST replacement, replay order, unregister and cleanup, poisoning.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dcps/services/in_memory_durability.hpp"

namespace kaldrin::dcps {
namespace {

using qos::DurabilityServiceQosPolicy;
using qos::HistoryKind;

// Zero-initialised apart from byte 0, so key(n) and key(m) differ exactly when n and m do, and
// each test instance number maps to one key.
cdr::KeyHash key(std::uint8_t first) {
    cdr::KeyHash k{};
    k[0] = first;
    return k;
}

// The payload is the instance number and the low byte of seq, and the time is fixed, so two
// samples compare equal when topic, instance and seq match; ReplayOrderAndTopics compares a
// replayed sample against a freshly built one on that basis.
DurabilitySample sample(std::string topic, std::uint8_t instance, std::uint64_t seq) {
    return DurabilitySample{
        std::move(topic), {instance, static_cast<std::uint8_t>(seq)}, WallClockTime{1, 2}, key(instance), seq};
}

// Only the depth is set; the history kind and every limit keep the policy's defaults.
DurabilityServiceQosPolicy keep_last(std::int32_t depth) {
    DurabilityServiceQosPolicy p;
    p.history_depth = depth;
    return p;
}

// Only the history kind changes, so limits stay at the policy's defaults, which the tests below
// never reach with a few thousand stores.
DurabilityServiceQosPolicy keep_all() {
    DurabilityServiceQosPolicy p;
    p.history_kind = HistoryKind::KeepAll;
    return p;
}

// A failed replay is recorded by EXPECT_TRUE and yields an empty vector, so the caller's
// comparison fails too instead of dereferencing an error.
std::vector<std::uint64_t> sequences(InMemoryDurabilityBackend& b, std::string_view topic) {
    auto r = b.replay_for_topic(topic);
    EXPECT_TRUE(r);
    std::vector<std::uint64_t> out;
    if (r) {
        for (const auto& s : *r) out.push_back(s.sequence);
    }
    return out;
}

// Success becomes the literal "ok", so a table row can state an accepted store and a refusal's
// message as one string.
std::string error_text(const DdsResult<void>& r) { return r ? std::string("ok") : std::string(r.error().text()); }

// One instance gets sequences 1, 2 and 3; with KEEP_LAST each store beyond the depth replaces the
// instance's oldest sample.
TEST(InMemoryDurability, KeepLastDepth) {
    struct Case {
        std::int32_t depth;
        std::vector<std::uint64_t> kept;
    };
    // Depth 0 and negative depths keep one sample, like depth 1. With depth 2, sequence 3 replaces
    // 1, leaving {2, 3}; depth 5 is never reached, so all three stay.
    const Case cases[] = {{0, {3}}, {-4, {3}}, {1, {3}}, {2, {2, 3}}, {5, {1, 2, 3}}};
    for (const auto& c : cases) {
        InMemoryDurabilityBackend b(keep_last(c.depth));
        for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(b.store(sample("T", 1, seq)));
        EXPECT_EQ(sequences(b, "T"), c.kept) << "depth " << c.depth;
        // The count matches the replay, so a replaced sample is removed, not just hidden from
        // replay.
        EXPECT_EQ(b.total_samples(), c.kept.size()) << "depth " << c.depth;
    }
}

// Each row: the policy, the stores in order (instance, expected result).
TEST(InMemoryDurability, Limits) {
    struct Store {
        std::uint8_t instance;
        const char* result;
    };
    struct Case {
        const char* what;
        DurabilityServiceQosPolicy policy;
        std::vector<Store> stores;
    };
    // Fills the three limits in one call; rows pass -1 for a limit they do not test, which the
    // negative-limits row shows is never reached.
    auto with = [](DurabilityServiceQosPolicy p, std::int32_t max_samples, std::int32_t max_instances,
                   std::int32_t per_instance) {
        p.max_samples = max_samples;
        p.max_instances = max_instances;
        p.max_samples_per_instance = per_instance;
        return p;
    };
    const char* ok = "ok";
    const char* samples = "durability backend: max_samples reached";
    const char* instances = "durability backend: max_instances reached";
    const char* per_instance = "durability backend: max_samples_per_instance reached";
    const Case cases[] = {
        // Replacing the instance's only sample needs no room; a new instance does.
        {"max_samples 1, KEEP_LAST 1", with(keep_last(1), 1, -1, -1), {{1, ok}, {1, ok}, {1, ok}, {2, samples}}},
        // An instance below its depth adds a sample: refused when full.
        {"max_samples 2, KEEP_LAST 2", with(keep_last(2), 2, -1, -1), {{1, ok}, {2, ok}, {1, samples}}},
        {"max_samples 2, KEEP_LAST 2, full instance",
         with(keep_last(2), 2, -1, -1),
         {{1, ok}, {1, ok}, {1, ok}, {2, samples}}},
        {"max_samples 2, KEEP_ALL", with(keep_all(), 2, -1, -1), {{1, ok}, {1, ok}, {1, samples}}},
        {"max_samples 0", with(keep_last(1), 0, -1, -1), {{1, samples}}},
        {"negative limits are never reached", with(keep_all(), -2, -5, -3), {{1, ok}, {2, ok}, {2, ok}}},
        {"max_instances 2", with(keep_last(1), -1, 2, -1), {{1, ok}, {2, ok}, {2, ok}, {3, instances}}},
        // max_samples_per_instance 0: the refused stores still leave their
        // (empty) slots, which count against max_instances.
        {"KEEP_ALL per instance 0", with(keep_all(), -1, 2, 0), {{1, per_instance}, {2, per_instance}, {3, instances}}},
        {"KEEP_ALL per instance 2", with(keep_all(), -1, -1, 2), {{1, ok}, {1, ok}, {1, per_instance}, {2, ok}}},
        {"KEEP_LAST ignores per instance", with(keep_last(3), -1, -1, 1), {{1, ok}, {1, ok}, {1, ok}}},
    };
    for (const auto& c : cases) {
        InMemoryDurabilityBackend b(c.policy);
        // Each store gets the next sequence, so samples differ and a failing expectation names the
        // store by its number.
        std::uint64_t seq = 0;
        for (const auto& s : c.stores) {
            auto r = b.store(sample("T", s.instance, ++seq));
            EXPECT_EQ(error_text(r), s.result) << c.what << ", store " << seq;
            // Every refusal in the table, whichever limit it hits, has the OutOfResources kind.
            if (!r) {
                EXPECT_EQ(r.error().kind(), DdsError::Kind::OutOfResources);
            }
        }
    }
}

// Replay groups by instance, key(2) before key(9) although instance 9 was stored first, and orders
// each instance by sequence, so 3 comes before 4 though it was stored after it.
TEST(InMemoryDurability, ReplayOrderAndTopics) {
    InMemoryDurabilityBackend b(keep_all());
    ASSERT_TRUE(b.store(sample("T", 9, 1)));
    ASSERT_TRUE(b.store(sample("T", 2, 2)));
    ASSERT_TRUE(b.store(sample("T", 9, 4)));
    ASSERT_TRUE(b.store(sample("T", 9, 3)));  // stored late, numbered earlier
    ASSERT_TRUE(b.store(sample("T2", 1, 5)));
    // Topic "t" is a different topic from "T", so "T" still replays four samples.
    ASSERT_TRUE(b.store(sample("t", 1, 6)));
    auto r = b.replay_for_topic("T");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].key_hash, key(2));
    EXPECT_EQ(sequences(b, "T"), (std::vector<std::uint64_t>{2, 1, 3, 4}));
    EXPECT_EQ((*r)[1], sample("T", 9, 1));
    EXPECT_EQ(sequences(b, "T2"), (std::vector<std::uint64_t>{5}));
    EXPECT_TRUE(sequences(b, "never").empty());
    // An empty or unknown topic name replays an empty list, not an error.
    EXPECT_TRUE(sequences(b, "").empty());
    // Replay hands out copies.
    r->clear();
    EXPECT_EQ(sequences(b, "T").size(), 4u);
}

TEST(InMemoryDurability, UnregisterAndCleanup) {
    auto policy = keep_all();
    // Samples of an unregistered instance become removable 1.5 s after the unregister time, not
    // before.
    policy.service_cleanup_delay = qos::qos_duration_from_millis(1500);
    InMemoryDurabilityBackend b(policy);
    ASSERT_TRUE(b.store(sample("T", 1, 1)));
    ASSERT_TRUE(b.store(sample("T", 1, 2)));
    ASSERT_TRUE(b.store(sample("T", 2, 3)));
    ASSERT_TRUE(b.store(sample("U", 1, 4)));
    // Unknown instances: no error, nothing changes.
    ASSERT_TRUE(b.unregister_instance("T", key(7), WallClockTime{100, 0}));
    ASSERT_TRUE(b.unregister_instance("V", key(1), WallClockTime{100, 0}));
    // Unregistered at 100.6 s, so removable from 102.1 s.
    ASSERT_TRUE(b.unregister_instance("T", key(1), WallClockTime{100, 600'000'000}));
    // Storing into an unregistered instance keeps it unregistered.
    ASSERT_TRUE(b.store(sample("T", 1, 5)));

    // 102.099999999 s is one nanosecond short of 100.6 + 1.5.
    EXPECT_EQ(b.cleanup(WallClockTime{102, 99'999'999}).value(), 0u);  // 1.5 s not yet passed
    EXPECT_EQ(sequences(b, "T").size(), 4u);
    // The boundary is inclusive. The result counts instances, not samples: sequences 1, 2 and 5
    // all go with instance 1 of "T", yet the count is 1.
    EXPECT_EQ(b.cleanup(WallClockTime{102, 100'000'000}).value(), 1u);  // exactly 1.5 s later
    EXPECT_EQ(sequences(b, "T"), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(sequences(b, "U"), (std::vector<std::uint64_t>{4}));
    // What remains is sequence 3 of instance 2 on "T" and sequence 4 on "U", one sample in each of
    // two instances.
    EXPECT_EQ(b.total_samples(), 2u);
    EXPECT_EQ(b.instance_count(), 2u);
    // Never unregistered: never dropped, whatever its age.
    EXPECT_EQ(b.cleanup(WallClockTime{1'000'000'000'000, 0}).value(), 0u);
}

TEST(InMemoryDurability, CleanupDelayZeroAndOverflow) {
    // With the delay keep_all() leaves in the policy, an instance can be removed at its unregister
    // instant.
    InMemoryDurabilityBackend b(keep_all());
    ASSERT_TRUE(b.store(sample("T", 1, 1)));
    ASSERT_TRUE(b.store(sample("T", 2, 2)));
    ASSERT_TRUE(b.unregister_instance("T", key(1), WallClockTime{50, 5}));
    ASSERT_TRUE(b.unregister_instance("T", key(2), WallClockTime{INT64_MAX, 999'999'999}));
    EXPECT_EQ(b.cleanup(WallClockTime{50, 4}).value(), 0u);
    // 50 s 4 ns is one nanosecond early; 50 s 5 ns is the unregister time itself.
    EXPECT_EQ(b.cleanup(WallClockTime{50, 5}).value(), 1u);
    // An unregister time that cannot be reached without overflow stays.
    EXPECT_EQ(b.cleanup(WallClockTime{INT64_MAX, 999'999'999}).value(), 1u);

    auto p = keep_all();
    p.service_cleanup_delay = qos::QosDuration{-3, 0};  // negative seconds count as 0
    InMemoryDurabilityBackend n(p);
    ASSERT_TRUE(n.store(sample("T", 1, 1)));
    ASSERT_TRUE(n.unregister_instance("T", key(1), WallClockTime{10, 0}));
    // The negative delay acts as zero: removed at the unregister instant.
    EXPECT_EQ(n.cleanup(WallClockTime{10, 0}).value(), 1u);

    // An infinite delay keeps the instance however late cleanup runs, even when the unregister
    // time is within 100 s of the largest representable second.
    p.service_cleanup_delay = qos::QOS_DURATION_INFINITE;
    InMemoryDurabilityBackend inf(p);
    ASSERT_TRUE(inf.store(sample("T", 1, 1)));
    ASSERT_TRUE(inf.unregister_instance("T", key(1), WallClockTime{INT64_MAX - 100, 0}));
    EXPECT_EQ(inf.cleanup(WallClockTime{INT64_MAX, 0}).value(), 0u);
}

// After poisoning, each operation returning a result fails with the same precondition error.
TEST(InMemoryDurability, PoisonedLock) {
    InMemoryDurabilityBackend b(keep_all());
    ASSERT_TRUE(b.store(sample("T", 1, 1)));
    b.poison_for_testing();
    const DdsError expected = DdsError::precondition_not_met("in-memory durability backend poisoned");
    auto s = b.store(sample("T", 1, 2));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), expected);
    EXPECT_EQ(b.replay_for_topic("T").error(), expected);
    EXPECT_EQ(b.unregister_instance("T", key(1), WallClockTime{}).error(), expected);
    EXPECT_EQ(b.cleanup(WallClockTime{}).error(), expected);
    // Still 1: the sample stored before poisoning is kept, and the refused store added nothing.
    EXPECT_EQ(b.total_samples(), 1u);
}

// Four threads each store 500 samples of their own instance under KEEP_ALL; a total of 2000 shows
// no store was lost or replaced under contention.
TEST(InMemoryDurability, ConcurrentStores) {
    InMemoryDurabilityBackend b(keep_all());
    std::vector<std::thread> threads;
    for (std::uint8_t t = 0; t < 4; ++t) {
        // t is captured by value so each thread keeps its own instance number after the loop moves
        // on.
        threads.emplace_back([&b, t] {
            for (std::uint64_t i = 1; i <= 500; ++i) (void)b.store(sample("T", t, i));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(b.total_samples(), 2000u);
    EXPECT_EQ(sequences(b, "T").size(), 2000u);
}

}  // namespace
}  // namespace kaldrin::dcps
