/*
 * Exercises IntervalSet, which holds a set of integers as sorted, disjoint closed ranges. The
 * tests trace insert merging step by step and probe the limits of signed 64-bit and unsigned
 * 32-bit values. They also check trimming from either end and removal from the front, then compare
 * the set with std::set under random operations. Each test builds its own set, so none depends on
 * another's state.
 */
#include "foundation/interval_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace kaldrin::foundation {
namespace {

// The two number types the protocol engine keeps in interval sets: signed
// 64-bit change numbers and unsigned 32-bit fragment numbers.
using SequenceNumber = std::int64_t;
using FragmentNumber = std::uint32_t;
using Ranges64 = std::vector<std::pair<SequenceNumber, SequenceNumber>>;

// Copies the ranges into a vector of pairs so a whole state can be compared in one EXPECT_EQ.
template <typename T>
std::vector<std::pair<T, T>> ranges_of(const IntervalSet<T>& s) {
    return {s.ranges().begin(), s.ranges().end()};
}

TEST(IntervalSet, InsertMergesOverlappingAndAdjacentRanges) {
    struct Step {
        SequenceNumber lo, hi;
        Ranges64 after;
    };
    // Every step is applied to the same set in turn, so each expected state builds on the one
    // before. The last two steps check that the adjacency tests at INT64_MAX and INT64_MIN neither
    // overflow nor join those ranges to 1..40.
    const Step steps[] = {
        {10, 12, {{10, 12}}},
        {20, 20, {{10, 12}, {20, 20}}},
        {13, 13, {{10, 13}, {20, 20}}},  // adjacent on the right of 10..12
        {19, 19, {{10, 13}, {19, 20}}},  // adjacent on the left of 20
        {5, 30, {{5, 30}}},              // swallows everything
        {31, 40, {{5, 40}}},
        {1, 3, {{1, 3}, {5, 40}}},
        {4, 4, {{1, 40}}},
        {7, 6, {{1, 40}}},  // empty range: nothing
        {INT64_MAX - 1, INT64_MAX, {{1, 40}, {INT64_MAX - 1, INT64_MAX}}},
        {INT64_MIN, INT64_MIN, {{INT64_MIN, INT64_MIN}, {1, 40}, {INT64_MAX - 1, INT64_MAX}}},
    };
    IntervalSet<SequenceNumber> s;
    for (const auto& st : steps) {
        s.insert_range(st.lo, st.hi);
        EXPECT_EQ(ranges_of(s), st.after) << st.lo << ".." << st.hi;
    }
}

// 1..INT64_MAX holds INT64_MAX numbers. Adding INT64_MIN..0 covers all 2^64 values, which do not
// fit in a uint64, so count saturates at UINT64_MAX while the set stays one range.
TEST(IntervalSet, HugeRangeIsOneEntryAndCountSaturates) {
    IntervalSet<SequenceNumber> s;
    s.insert_range(1, INT64_MAX);
    EXPECT_EQ(s.interval_count(), 1u);
    EXPECT_EQ(s.count(), static_cast<std::uint64_t>(INT64_MAX));
    s.insert_range(INT64_MIN, 0);
    EXPECT_EQ(s.interval_count(), 1u);
    EXPECT_EQ(s.count(), UINT64_MAX);
    EXPECT_TRUE(s.contains(INT64_MIN));
    EXPECT_TRUE(s.contains(INT64_MAX));
}

// erase_up_to(9) drops 1..5 and trims 8..12 to 10..12. erase_above(21) trims 20..30 to 20..21, and
// erase_above(15) removes that range whole. erase_up_to(INT64_MAX) must then clear everything
// without overflowing.
TEST(IntervalSet, EraseUpToAndAboveTrimRanges) {
    IntervalSet<SequenceNumber> s;
    s.insert_range(1, 5);
    s.insert_range(8, 12);
    s.insert_range(20, 30);
    s.erase_up_to(9);
    EXPECT_EQ(ranges_of(s), (Ranges64{{10, 12}, {20, 30}}));
    s.erase_above(21);
    EXPECT_EQ(ranges_of(s), (Ranges64{{10, 12}, {20, 21}}));
    s.erase_above(15);
    EXPECT_EQ(ranges_of(s), (Ranges64{{10, 12}}));
    s.erase_up_to(INT64_MAX);
    EXPECT_TRUE(s.empty());
}

// pop_front takes only the lowest number, leaving 4..4; pop_front_range takes the whole lowest
// range. Both return nullopt once the set is empty.
TEST(IntervalSet, PopFrontTakesTheLowestNumberThenRange) {
    IntervalSet<FragmentNumber> s;
    s.insert_range(3, 4);
    s.insert(9);
    EXPECT_EQ(s.pop_front(), 3u);
    EXPECT_EQ(s.pop_front_range(), (std::pair<FragmentNumber, FragmentNumber>{4, 4}));
    EXPECT_EQ(s.pop_front(), 9u);
    EXPECT_EQ(s.pop_front(), std::nullopt);
    EXPECT_EQ(s.pop_front_range(), std::nullopt);
}

TEST(IntervalSet, UnsignedBoundsDoNotWrap) {
    IntervalSet<FragmentNumber> s;
    s.insert(UINT32_MAX);
    s.insert(0);
    EXPECT_EQ(s.interval_count(), 2u);  // 0 and UINT32_MAX are not adjacent
    s.insert_range(1, UINT32_MAX - 1);
    EXPECT_EQ(s.interval_count(), 1u);
    // 0..UINT32_MAX holds 2^32 numbers, one more than a uint32 can count, so the count must be
    // 64-bit.
    EXPECT_EQ(s.count(), 1ull << 32);
    s.erase_up_to(UINT32_MAX);
    EXPECT_TRUE(s.empty());
}

// Random operations checked against a plain set of numbers: the intervals
// must always be disjoint, non-adjacent, and hold exactly the model's members.
TEST(IntervalSet, AgreesWithAPlainSetUnderRandomOperations) {
    // A fixed seed makes any failing round and step reproducible.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 300; ++round) {
        IntervalSet<SequenceNumber> s;
        std::set<SequenceNumber> model;
        for (int step = 0; step < 80; ++step) {
            const SequenceNumber a = static_cast<SequenceNumber>(rng() % 48);
            // b runs from a - 1 to a + 5, so one draw in seven gives an empty range.
            const SequenceNumber b = a + static_cast<SequenceNumber>(rng() % 7) - 1;  // sometimes empty
            // Ops 0 to 2 insert, so half the steps add numbers and the set rarely stays empty.
            const unsigned op = rng() % 6;
            if (op <= 2) {
                s.insert_range(a, b);
                for (SequenceNumber v = a; v <= b; ++v) model.insert(v);
            } else if (op == 3) {
                s.erase_up_to(a);
                model.erase(model.begin(), model.upper_bound(a));
            } else if (op == 4) {
                s.erase_above(a + 8);
                model.erase(model.upper_bound(a + 8), model.end());
            } else {
                const auto v = s.pop_front();
                if (model.empty()) {
                    ASSERT_EQ(v, std::nullopt);
                } else {
                    ASSERT_EQ(v, *model.begin());
                    model.erase(model.begin());
                }
            }
            std::set<SequenceNumber> members;
            std::optional<SequenceNumber> previous_end;
            for (const auto& [lo, hi] : s.ranges()) {
                ASSERT_LE(lo, hi);
                if (previous_end) {
                    // Requires a gap of at least one missing number between neighbouring ranges;
                    // touching ranges must already have been merged.
                    ASSERT_GT(lo, *previous_end + 1) << "round " << round << " step " << step;
                }
                previous_end = hi;
                for (SequenceNumber v = lo; v <= hi; ++v) members.insert(v);
            }
            ASSERT_EQ(members, model) << "round " << round << " step " << step << " op " << op;
            ASSERT_EQ(s.count(), model.size());
        }
    }
}

}  // namespace
}  // namespace kaldrin::foundation
