/*
 * Tests LabeledHistogram: the decade bucket each value lands in, what a snapshot reports for
 * empty, saturating and mixed input, that concurrent record_ns calls are all counted, and that a
 * poisoned histogram stops reporting. Every check reads the state back through snapshot, which
 * returns no value once the histogram is poisoned.
 */
#include "monitor/histogram.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace kaldrin::monitor {
namespace {

constexpr std::uint64_t HIGHEST = std::numeric_limits<std::uint64_t>::max();

struct BucketCase {
    std::uint64_t value;
    std::size_t bucket;
};

class BucketEdges : public ::testing::TestWithParam<BucketCase> {};

TEST_P(BucketEdges, ValueLandsInItsDecade) {
    const BucketCase& c = GetParam();
    EXPECT_EQ(histogram_bucket(c.value), c.bucket);

    LabeledHistogram h("dds_test_hist", Labels{});
    h.record_ns(c.value);
    auto s = h.snapshot();
    ASSERT_TRUE(s.has_value());
    for (std::size_t i = 0; i < HISTOGRAM_BUCKETS; ++i) {
        EXPECT_EQ(s->buckets[i], i == c.bucket ? 1u : 0u) << "bucket " << i;
    }
    EXPECT_EQ(s->count, 1u);
    EXPECT_EQ(s->sum, c.value);
    EXPECT_EQ(s->min, c.value);
    EXPECT_EQ(s->max, c.value);
}

std::vector<BucketCase> bucket_cases() {
    // Buckets follow powers of ten. Bucket 0 holds 0 and 1, and bucket i holds values above
    // 10^(i-1) up to 10^i, so 10 goes to bucket 1 and 11 to bucket 2. Bucket 10 takes everything
    // above 10^9, up to the maximum.
    std::vector<BucketCase> v = {{0, 0}, {1, 0}, {2, 1}, {10, 1}, {11, 2}, {HIGHEST, 10}};
    // Exactly on each bound 10^i and one above it.
    std::uint64_t bound = 1;
    // At i = 9 the bound is 10^9, and bound + 1 lands in bucket 10. The final multiplication to
    // 10^10 still fits in 64 bits.
    for (std::size_t i = 0; i <= 9; ++i) {
        v.push_back({bound, i});
        v.push_back({bound + 1, i + 1});
        bound *= 10;
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Histogram, BucketEdges, ::testing::ValuesIn(bucket_cases()));

TEST(LabeledHistogram, EmptyHasMaxMinAndZeroMax) {
    LabeledHistogram h("dds_dcps_sample_size_bytes", Labels{}.with("topic", "Square"));
    auto s = h.snapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->name, "dds_dcps_sample_size_bytes");
    EXPECT_EQ(h.name(), "dds_dcps_sample_size_bytes");
    EXPECT_EQ(h.labels().get("topic"), "Square");
    EXPECT_EQ(s->count, 0u);
    EXPECT_EQ(s->sum, 0u);
    // min starts at the largest value and max at 0, so the first record sets both.
    EXPECT_EQ(s->min, HIGHEST);
    EXPECT_EQ(s->max, 0u);
}

TEST(LabeledHistogram, SumSaturatesAndMinMaxTrackEveryValue) {
    LabeledHistogram h("h", Labels{});
    h.record_ns(HIGHEST);
    h.record_ns(HIGHEST);
    auto s = h.snapshot();
    ASSERT_TRUE(s.has_value());
    // Two maximal values would wrap, but the sum stops at the largest value instead, while count
    // still reaches 2.
    EXPECT_EQ(s->sum, HIGHEST);
    EXPECT_EQ(s->count, 2u);
    EXPECT_EQ(s->buckets[10], 2u);

    LabeledHistogram h2("h2", Labels{});
    // 7 falls twice in bucket 1, 50 in bucket 2 and 900 in bucket 3, and the sum is 50 + 7 + 900 +
    // 7 = 964.
    for (std::uint64_t v : {50u, 7u, 900u, 7u}) h2.record_ns(v);
    auto s2 = h2.snapshot();
    ASSERT_TRUE(s2.has_value());
    EXPECT_EQ(s2->min, 7u);
    EXPECT_EQ(s2->max, 900u);
    EXPECT_EQ(s2->sum, 964u);
    EXPECT_EQ(s2->count, 4u);
    EXPECT_EQ(s2->buckets[1], 2u);
    EXPECT_EQ(s2->buckets[2], 1u);
    EXPECT_EQ(s2->buckets[3], 1u);
}

TEST(LabeledHistogram, ConcurrentRecordsAreAllCounted) {
    LabeledHistogram h("h", Labels{});
    constexpr int kThreads = 4, kPer = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&h] {
            for (int i = 0; i < kPer; ++i) h.record_ns(3);
        });
    }
    for (auto& th : threads) th.join();
    auto s = h.snapshot();
    ASSERT_TRUE(s.has_value());
    // 4 threads each record 3 five thousand times, giving count 20000 and sum 60000, all in bucket
    // 1.
    EXPECT_EQ(s->count, std::uint64_t{kThreads * kPer});
    EXPECT_EQ(s->sum, std::uint64_t{3 * kThreads * kPer});
    EXPECT_EQ(s->buckets[1], std::uint64_t{kThreads * kPer});
}

TEST(LabeledHistogram, PoisonedStateSkipsRecording) {
    LabeledHistogram h("h", Labels{});
    h.record_ns(5);
    h.poison_for_testing();
    h.record_ns(6);  // must neither crash nor block
    EXPECT_FALSE(h.snapshot().has_value());
}

}  // namespace
}  // namespace kaldrin::monitor
