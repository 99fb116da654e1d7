/*
 * Tests Labels, a set of key/value pairs kept sorted by key whatever the insertion order. with
 * adds or replaces one pair and returns the result. Equality and hash work on the sorted pairs, so
 * sets built in different orders compare equal and hash alike.
 */
#include "monitor/labels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kaldrin::monitor {
namespace {

// Returns the keys in the order pairs() yields them, which the tests expect to be sorted.
std::vector<std::string_view> keys_of(const Labels& l) {
    std::vector<std::string_view> k;
    for (const auto& p : l.pairs()) k.push_back(p.first);
    return k;
}

TEST(Labels, NewIsEmpty) {
    Labels l;
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.size(), 0u);
    EXPECT_FALSE(l.get("topic").has_value());
}

TEST(Labels, EveryInsertionOrderGivesTheSameSortedSet) {
    // Byte-wise order: a prefix before the longer key, upper case before lower
    // case, bytes >= 0x80 after ASCII.
    std::vector<std::string_view> keys = {"b", "a", "ab", "B", "\xC3\xA4", "topic", "_"};
    const std::vector<std::string_view> sorted = {"B", "_", "a", "ab", "b", "topic", "\xC3\xA4"};
    // next_permutation steps onward from the current order, so sorting first makes the loop try
    // the first 500 of the 5040 orderings of seven keys.
    std::sort(keys.begin(), keys.end());
    Labels first;
    int permutations = 0;
    do {
        Labels l;
        // The rvalue with reuses l, and its result is assigned back. Each value is derived from
        // its key, so get can check it later.
        for (auto k : keys) l = std::move(l).with(k, std::string("v-") + std::string(k));
        EXPECT_EQ(keys_of(l), sorted);
        if (permutations == 0) first = l;
        EXPECT_EQ(l, first);
        EXPECT_EQ(l.hash(), first.hash());
        ++permutations;
    } while (std::next_permutation(keys.begin(), keys.end()) && permutations < 500);
    EXPECT_EQ(first.get("ab"), "v-ab");
}

TEST(Labels, WithOnExistingKeyReplacesTheValueAndKeepsTheCount) {
    Labels l = Labels{}.with("topic", "Square").with("kind", "writer");
    Labels r = std::move(l).with("topic", "Circle");
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r.get("topic"), "Circle");
    EXPECT_EQ(keys_of(r), (std::vector<std::string_view>{"kind", "topic"}));
}

TEST(Labels, WithOnAConstSetLeavesItUnchanged) {
    const Labels base = Labels{}.with("topic", "Square");
    Labels more = base.with("kind", "reader");
    EXPECT_EQ(base.size(), 1u);
    EXPECT_EQ(more.size(), 2u);
}

TEST(Labels, EqualityComparesKeysAndValuesInOrder) {
    struct Case {
        Labels a, b;
        bool equal;
    };
    const Case cases[] = {
        {Labels{}, Labels{}, true},
        {Labels{}.with("topic", "A"), Labels{}.with("topic", "A"), true},
        {Labels{}.with("topic", "A"), Labels{}.with("topic", "B"), false},
        {Labels{}.with("topic", "A"), Labels{}.with("topics", "A"), false},
        {Labels{}.with("topic", "A"), Labels{}.with("topic", "A").with("x", ""), false},
        {Labels{}.with("a", "1").with("b", "2"), Labels{}.with("b", "2").with("a", "1"), true},
        {Labels{}.with("a", "1").with("b", "2"), Labels{}.with("a", "2").with("b", "1"), false},
    };
    // A pair with an empty value still counts, so adding x="" makes two sets unequal. Hashes are
    // compared only for equal sets, since unequal sets may share a hash.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a.hash(), c.b.hash());
        }
    }
}

}  // namespace
}  // namespace kaldrin::monitor
