/*
 * Tests HistoryCache, a store of CacheChange entries ordered by sequence number. The tests drive
 * it through insert_returning_evicted, which either succeeds, possibly handing back one evicted
 * change, or fails with a HistoryInsertError of Duplicate, Full or ZeroDepth. They check the
 * results through changes(), find, size, min_sn and max_sn. The cases cover KEEP_LAST depth per
 * key-hash instance, the max_samples limit across all instances, and superseded changes kept until
 * acknowledged within an octet budget. They also cover KEEP_ALL refusal, remove_up_to, payload
 * lifetime, and a randomized comparison against std::map.
 */
#include "rtps/engine/history_cache.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace kaldrin::rtps {
namespace {

// Builds an Alive change with no key hash and a shared four-octet payload whose every byte is
// fill. The fill lets a test tell which payload an evicted change carries, and the fixed size of
// four makes the octet-budget arithmetic below exact.
CacheChange change(SequenceNumber sn, std::uint8_t fill = 0) {
    return CacheChange{std::make_shared<const std::vector<std::uint8_t>>(4, fill), sn, ChangeKind::Alive, std::nullopt};
}

// Walks changes() in its own order and checks, for every entry, that the index number matches the
// change's own sequence_number, so any test using this also catches a mismatch between the two.
std::vector<SequenceNumber> held(const HistoryCache& h) {
    std::vector<SequenceNumber> out;
    for (const auto& [sn, c] : h.changes()) {
        EXPECT_EQ(sn, c.sequence_number);
        out.push_back(sn);
    }
    return out;
}

TEST(HistoryCache, KeepLastEvictsLowestAtDepthAndHandsItBack) {
    HistoryCache h(HistoryLimit::keep_last(32), 1024);
    for (SequenceNumber sn = 1; sn <= 32; ++sn) {
        // Each change's fill equals its number, so the payload byte checked after eviction proves
        // the returned change is the one originally stored.
        auto r = h.insert_returning_evicted(change(sn, static_cast<std::uint8_t>(sn)));
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value()) << sn;
    }
    auto r = h.insert_returning_evicted(change(33));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->sequence_number, 1);
    EXPECT_EQ((*(*r)->payload)[0], 1);  // the evicted change keeps its payload
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.min_sn(), 2);
    EXPECT_EQ(h.max_sn(), 33);
}

// Puts the instance number in the last byte of an otherwise zeroed key hash and also uses it as
// the payload fill; held_instances reads that same byte back.
CacheChange of_instance(SequenceNumber sn, std::uint8_t instance) {
    KeyHash key{};
    key[15] = instance;
    auto c = change(sn, instance);
    c.key_hash = key;
    return c;
}

// (instance, x) of the held changes, in number order.
std::vector<std::pair<int, int>> held_instances(const HistoryCache& h) {
    std::vector<std::pair<int, int>> out;
    // A change without a key hash is reported as instance -1.
    for (const auto& [sn, c] : h.changes()) out.emplace_back(c.key_hash ? (*c.key_hash)[15] : -1, sn);
    return out;
}

TEST(HistoryCache, KeepLastDepthCountsPerInstance) {
    struct Case {
        const char* what;
        std::uint64_t depth;
        int instances;
        int per_instance;
        std::uint64_t max_samples;
    };
    const std::vector<Case> cases = {
        {"KEEP_LAST 3, 4 instances x 10", 3, 4, 10, 1024},
        {"KEEP_LAST 1, 40 instances x 2", 1, 40, 2, 1024},
        {"KEEP_LAST 32, 2 instances x 40", 32, 2, 40, 1024},
    };
    for (const auto& c : cases) {
        HistoryCache h(HistoryLimit::keep_last(c.depth), c.max_samples);
        // Written instance by instance in turn, as a writer interleaves them.
        SequenceNumber sn = 0;
        std::vector<SequenceNumber> evicted;
        for (int x = 0; x < c.per_instance; ++x) {
            for (int i = 0; i < c.instances; ++i) {
                auto r = h.insert_returning_evicted(of_instance(++sn, static_cast<std::uint8_t>(i)));
                ASSERT_TRUE(r.has_value()) << c.what;
                if (*r) {
                    // Only the key hash of the helper's result is compared, so the sequence number
                    // 0 passed here plays no part.
                    EXPECT_EQ((*r)->key_hash, of_instance(0, static_cast<std::uint8_t>(i)).key_hash) << c.what;
                    evicted.push_back((*r)->sequence_number);
                }
            }
        }
        // The newest `depth` of every instance stay, in number order.
        std::vector<std::pair<int, int>> expected;
        // Worked example for the first case: change x of instance i gets number x*4+i+1 and kept
        // is 3, so rounds 7 to 9 stay (numbers 29 to 40) and 4*(10-3)=28 changes are evicted. In
        // the last case, kept is 32, so rounds 8 to 39 stay and 2*8=16 are evicted.
        const auto kept = static_cast<int>(std::min<std::uint64_t>(c.depth, c.per_instance));
        for (int x = c.per_instance - kept; x < c.per_instance; ++x) {
            for (int i = 0; i < c.instances; ++i) expected.emplace_back(i, x * c.instances + i + 1);
        }
        EXPECT_EQ(held_instances(h), expected) << c.what;
        EXPECT_EQ(evicted.size(), static_cast<std::size_t>(c.instances * (c.per_instance - kept))) << c.what;
        // A held number is found; an evicted one is not.
        for (const auto& [i, n] : expected) EXPECT_NE(h.find(n), nullptr) << c.what;
        for (SequenceNumber n : evicted) EXPECT_EQ(h.find(n), nullptr) << c.what;
    }
}

TEST(HistoryCache, ChangesPushedOutStayUntilAcknowledged) {
    HistoryCache h(HistoryLimit::keep_last(1), 1024);
    // Nothing acknowledged beyond 1: the older changes of the instance stay,
    // marked with the change that pushed them out.
    for (SequenceNumber sn = 1; sn <= 3; ++sn) {
        // The second argument is the highest acknowledged number. At 2, change 1 is pushed out and
        // is at or below 1, so it is evicted. At 3, change 2 is pushed out but unacknowledged, so
        // it stays.
        auto r = h.insert_returning_evicted(of_instance(sn, 7), 1);
        ASSERT_TRUE(r.has_value());
        if (sn == 2) {
            ASSERT_TRUE(r->has_value()) << "change 1 was acknowledged: evicted";
            EXPECT_EQ((*r)->sequence_number, 1);
        } else {
            EXPECT_FALSE(r->has_value()) << sn;
        }
    }
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{2, 3}));
    EXPECT_EQ(h.find(2)->superseded_by, 3);
    // A superseded_by of 0 marks the current change of its instance.
    EXPECT_EQ(h.find(3)->superseded_by, 0);
    // Superseded changes do not count toward the depth of their instance;
    // once acknowledged, they go.
    ASSERT_TRUE(h.insert_returning_evicted(of_instance(4, 8), 2));
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{3, 4}));
    // Change 5 supersedes 3, and since 3 is at or below the acknowledged 5, it leaves at once.
    ASSERT_TRUE(h.insert_returning_evicted(of_instance(5, 7), 5));
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{4, 5}));
}

// A full history makes room with a superseded change first: the only
// current change of a quiet instance outlives the superseded ones of a busy
// one while a reader lags.
TEST(HistoryCache, AFullHistoryDropsSupersededChangesBeforeCurrentOnes) {
    // With room for four and nothing acknowledged, the trace runs as follows: after 1 to 4,
    // changes 2 and 3 are superseded. Inserting 5 drops superseded 2 instead of the lower current
    // change 1, and inserting 6 drops 3.
    HistoryCache h(HistoryLimit::keep_last(1), 4);
    ASSERT_TRUE(h.insert_returning_evicted(of_instance(1, 1), 0));
    for (SequenceNumber sn = 2; sn <= 6; ++sn) ASSERT_TRUE(h.insert_returning_evicted(of_instance(sn, 2), 0));
    EXPECT_EQ(held_instances(h), (std::vector<std::pair<int, int>>{{1, 1}, {2, 4}, {2, 5}, {2, 6}}));
    EXPECT_EQ(h.find(6)->superseded_by, 0);
    EXPECT_EQ(h.find(5)->superseded_by, 6);
}

// Superseded changes are kept for lagging readers only within their octet
// budget: past it the oldest go first, whatever instance they belong to.
TEST(HistoryCache, SupersededChangesAreKeptWithinTheirOctetBudget) {
    HistoryCache h(HistoryLimit::keep_last(1), 1024);
    h.set_superseded_budget(10);  // two 4-octet changes fit, three do not
    // Instance 7 written six times, nothing acknowledged.
    std::vector<SequenceNumber> evicted;
    for (SequenceNumber sn = 1; sn <= 6; ++sn) {
        // Trace: after inserting n, changes 1 to n-1 are superseded. At 4 they total 12 octets,
        // over the budget of 10, so 1 is evicted, and likewise 2 at 5 and 3 at 6.
        auto r = h.insert_returning_evicted(of_instance(sn, 7), 0);
        ASSERT_TRUE(r.has_value());
        if (*r) evicted.push_back((*r)->sequence_number);
    }
    EXPECT_EQ(evicted, (std::vector<SequenceNumber>{1, 2, 3}));
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{4, 5, 6}));
    EXPECT_EQ(h.superseded_count(), 2u);
    EXPECT_EQ(h.superseded_octets(), 8u);
    // Another instance's superseded change pushes out the oldest one held.
    ASSERT_TRUE(h.insert_returning_evicted(of_instance(7, 8), 0));
    ASSERT_TRUE(h.insert_returning_evicted(of_instance(8, 8), 0));
    EXPECT_EQ(held_instances(h), (std::vector<std::pair<int, int>>{{7, 5}, {7, 6}, {8, 7}, {8, 8}}));
    // Changes that leave by other ways leave the budget too.
    EXPECT_EQ(h.remove_up_to(5), 1u);
    EXPECT_EQ(h.superseded_count(), 1u);
    EXPECT_EQ(h.superseded_octets(), 4u);
    // Change 9 supersedes 6. Both 6 and the superseded 7 are at or below the acknowledged 8, so
    // both are swept, leaving no superseded octets.
    ASSERT_TRUE(h.insert_returning_evicted(of_instance(9, 7), 8));  // 7 acknowledged: swept
    EXPECT_EQ(held_instances(h), (std::vector<std::pair<int, int>>{{8, 8}, {7, 9}}));
    EXPECT_EQ(h.superseded_octets(), 0u);
    // A budget smaller than one change keeps none.
    h.set_superseded_budget(0);
    // Change 9 is superseded and unacknowledged (9 > 8), yet with a zero budget it cannot be kept.
    ASSERT_TRUE(h.insert_returning_evicted(of_instance(10, 7), 8));
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{8, 10}));
}

// KEEP_ALL never drops a change a reader still needs: a full history evicts
// its oldest change only when it is acknowledged, and refuses otherwise (a
// reader's history, which has no acknowledgements, always refuses).
TEST(HistoryCache, AFullKeepAllHistoryDropsOnlyAnAcknowledgedChange) {
    struct Case {
        const char* what;
        // 0 means nothing is acknowledged, the maximum means everything is, and nullopt means no
        // acknowledgements are kept at all.
        std::optional<SequenceNumber> acknowledged;
        bool stored;
        std::vector<SequenceNumber> held_after;
    };
    const std::vector<Case> cases = {
        {"nothing acknowledged", 0, false, {1, 2, 3}},
        {"the oldest acknowledged", 1, true, {2, 3, 4}},
        {"everything acknowledged (no reliable reader)", std::numeric_limits<SequenceNumber>::max(), true, {2, 3, 4}},
        {"no acknowledgements kept (a reader's history)", std::nullopt, false, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        HistoryCache h(HistoryLimit::keep_all(), 3);
        // The first three fit within max_samples, so the acknowledgement argument does not come
        // into play for them.
        for (SequenceNumber sn = 1; sn <= 3; ++sn) ASSERT_TRUE(h.insert_returning_evicted(change(sn), 0)) << c.what;
        auto r = h.insert_returning_evicted(change(4), c.acknowledged);
        EXPECT_EQ(r.has_value(), c.stored) << c.what;
        if (r && c.stored) {
            ASSERT_TRUE(r->has_value()) << c.what;
            EXPECT_EQ((*r)->sequence_number, 1) << c.what;
        } else if (!r) {
            EXPECT_EQ(r.error(), HistoryInsertError::Full) << c.what;
        }
        EXPECT_EQ(held(h), c.held_after) << c.what;
    }
}

TEST(HistoryCache, ChangesWithoutKeyHashAreOneInstance) {
    HistoryCache h(HistoryLimit::keep_last(2), 1024);
    // Changes 1, 3 and 4 share the keyless instance, so inserting 4 makes it three against depth 2
    // and evicts 1, while instance 7's change 2 stays.
    ASSERT_TRUE(h.insert_returning_evicted(change(1)));
    ASSERT_TRUE(h.insert_returning_evicted(of_instance(2, 7)));
    ASSERT_TRUE(h.insert_returning_evicted(change(3)));
    auto r = h.insert_returning_evicted(change(4));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->sequence_number, 1);
    EXPECT_EQ(held_instances(h), (std::vector<std::pair<int, int>>{{7, 2}, {-1, 3}, {-1, 4}}));
}

TEST(HistoryCache, SampleLimitEvictsTheLowestOfAnyInstance) {
    // Three instances under depth 4 but a limit of 5 changes in all.
    HistoryCache h(HistoryLimit::keep_last(4), 5);
    for (SequenceNumber sn = 1; sn <= 5; ++sn) {
        // Instances by number modulo 3: 1 goes to 1, 2 to 2, 3 to 0, 4 to 1 and 5 to 2.
        ASSERT_TRUE(h.insert_returning_evicted(of_instance(sn, static_cast<std::uint8_t>(sn % 3))));
    }
    // Instance 2 is below its depth of 4, but the store already holds 5 changes in all, so the
    // lowest held, 1 of instance 1, is evicted.
    auto r = h.insert_returning_evicted(of_instance(6, 2));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->sequence_number, 1);
    EXPECT_EQ(h.size(), 5u);
    // Instance 2 held only two changes: the limit in all made the room.
    EXPECT_EQ(held_instances(h), (std::vector<std::pair<int, int>>{{2, 2}, {0, 3}, {1, 4}, {2, 5}, {2, 6}}));
}

TEST(HistoryCache, EffectiveLimitIsTheSmallerOfDepthAndMaxSamples) {
    HistoryCache h(HistoryLimit::keep_last(256), 3);
    // Under KEEP_LAST, the total limit evicts the lowest change rather than refusing the insert.
    for (SequenceNumber sn = 1; sn <= 5; ++sn) ASSERT_TRUE(h.insert_returning_evicted(change(sn)));
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{3, 4, 5}));
}

TEST(HistoryCache, DuplicateIsRefusedEvenWhenFullAndNothingIsEvicted) {
    HistoryCache h(HistoryLimit::keep_last(2), 1024);
    ASSERT_TRUE(h.insert_returning_evicted(change(1)));
    ASSERT_TRUE(h.insert_returning_evicted(change(2)));
    // Fill 9 differs from the stored fill of 0. The duplicate check is made before any eviction,
    // so change 1 also survives even though the history is full at depth 2.
    auto r = h.insert_returning_evicted(change(2, 9));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HistoryInsertError::Duplicate);
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{1, 2}));
    EXPECT_EQ((*h.find(2)->payload)[0], 0);  // the stored change is untouched
}

TEST(HistoryCache, ZeroDepthRefusesEveryChange) {
    HistoryCache h(HistoryLimit::keep_last(0), 1024);
    auto r = h.insert_returning_evicted(change(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HistoryInsertError::ZeroDepth);
    EXPECT_TRUE(h.empty());
}

TEST(HistoryCache, KeepAllRefusesBeyondMaxSamples) {
    HistoryCache h(HistoryLimit::keep_all(), 2);
    ASSERT_TRUE(h.insert_returning_evicted(change(1)));
    ASSERT_TRUE(h.insert_returning_evicted(change(2)));
    // A KEEP_ALL history called with a single argument refuses once full instead of evicting.
    auto r = h.insert_returning_evicted(change(3));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HistoryInsertError::Full);
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{1, 2}));
}

TEST(HistoryCache, OutOfOrderInsertUnderKeepLastEvictsTheLowestHeldBefore) {
    HistoryCache h(HistoryLimit::keep_last(2), 1024);
    ASSERT_TRUE(h.insert_returning_evicted(change(5)));
    ASSERT_TRUE(h.insert_returning_evicted(change(7)));
    // The evicted change is the lowest held before the insert, 5, not the new lower number 3.
    auto r = h.insert_returning_evicted(change(3));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->sequence_number, 5);
    EXPECT_EQ(held(h), (std::vector<SequenceNumber>{3, 7}));
}

TEST(HistoryCache, RemoveUpToCountsAndKeepsTheRest) {
    struct Case {
        std::vector<SequenceNumber> before;
        SequenceNumber upto;
        std::uint64_t removed;
        std::vector<SequenceNumber> after;
    };
    // Each case lists the starting numbers, the bound, the expected count removed and the numbers
    // left; the bound is inclusive, as in the first case, which removes 3, 4 and 5.
    const Case cases[] = {
        {{3, 4, 5, 6, 7, 8}, 5, 3, {6, 7, 8}},
        {{}, 5, 0, {}},
        {{3, 4}, 2, 0, {3, 4}},
        {{3, 4}, 100, 2, {}},
        {{3, 4}, INT64_MIN, 0, {3, 4}},
        {{3, 4}, INT64_MAX, 2, {}},
    };
    for (const auto& c : cases) {
        // KEEP_ALL with a limit of 1024 guarantees that no insert evicts, so the before state is
        // exact.
        HistoryCache h(HistoryLimit::keep_all(), 1024);
        for (auto sn : c.before) ASSERT_TRUE(h.insert_returning_evicted(change(sn)));
        EXPECT_EQ(h.remove_up_to(c.upto), c.removed) << c.upto;
        EXPECT_EQ(held(h), c.after) << c.upto;
    }
}

TEST(HistoryCache, MaxSnIsNoneWhenEmptyAgain) {
    HistoryCache h(HistoryLimit::keep_last(32), 1024);
    EXPECT_EQ(h.max_sn(), std::nullopt);
    EXPECT_EQ(h.min_sn(), std::nullopt);
    ASSERT_TRUE(h.insert_returning_evicted(change(4)));
    ASSERT_TRUE(h.insert_returning_evicted(change(9)));
    EXPECT_EQ(h.max_sn(), 9);
    EXPECT_EQ(h.min_sn(), 4);
    // Removing every held number brings both bounds back to nullopt.
    EXPECT_EQ(h.remove_up_to(9), 2u);
    EXPECT_EQ(h.max_sn(), std::nullopt);
}

TEST(HistoryCache, RemovingAndEvictingReleasePayloadReferences) {
    HistoryCache h(HistoryLimit::keep_last(1), 1024);
    auto c = change(1);
    std::weak_ptr<const std::vector<std::uint8_t>> watch = c.payload;
    ASSERT_TRUE(h.insert_returning_evicted(std::move(c)));
    {
        // The block scopes r so that its destruction alone decides whether the payload is still
        // referenced.
        auto r = h.insert_returning_evicted(change(2));
        ASSERT_TRUE(r && r->has_value());
        EXPECT_FALSE(watch.expired());  // held by the returned change
    }
    // With r gone the payload has expired, so the history kept no other reference to the evicted
    // change's payload.
    EXPECT_TRUE(watch.expired());
    watch = h.find(2)->payload;
    h.remove_up_to(2);
    EXPECT_TRUE(watch.expired());
}

// The changes live in a ring that wraps and grows; out-of-order numbers are
// placed between held ones (a reader's history). Checked against a plain
// ordered map under random inserts, evictions and removals.
TEST(HistoryCache, AgreesWithAnOrderedMapUnderRandomOperations) {
    // The fixed seed makes the random sequence repeatable. Even rounds use KEEP_LAST and odd
    // rounds KEEP_ALL, with one limit of 1 to 20 serving as both depth and max_samples.
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        const bool keep_last = round % 2 == 0;
        const std::uint64_t limit = 1 + rng() % 20;
        HistoryCache h(keep_last ? HistoryLimit::keep_last(limit) : HistoryLimit::keep_all(), limit);
        std::map<SequenceNumber, std::uint8_t> model;
        SequenceNumber floor = 0;
        for (int op = 0; op < 300; ++op) {
            // About one operation in four raises the floor by 0 to 4 and removes everything at or
            // below it from both the model and the history.
            if (rng() % 4 == 0) {
                floor += static_cast<SequenceNumber>(rng() % 5);
                std::uint64_t dropped = 0;
                while (!model.empty() && model.begin()->first <= floor) {
                    model.erase(model.begin());
                    ++dropped;
                }
                EXPECT_EQ(h.remove_up_to(floor), dropped);
            } else {
                // Numbers are drawn from floor+1 to floor+30, so inserts arrive out of order and
                // sometimes repeat.
                const SequenceNumber sn = floor + 1 + static_cast<SequenceNumber>(rng() % 30);
                const auto fill = static_cast<std::uint8_t>(rng());
                auto r = h.insert_returning_evicted(change(sn, fill));
                // The expected outcome is checked in this order: duplicate first, then a full
                // KEEP_ALL history refusing, otherwise success, where a full KEEP_LAST history
                // hands back the model's lowest number held before the insert.
                if (model.contains(sn)) {
                    ASSERT_FALSE(r.has_value());
                    EXPECT_EQ(r.error(), HistoryInsertError::Duplicate);
                } else if (!keep_last && model.size() >= limit) {
                    ASSERT_FALSE(r.has_value());
                    EXPECT_EQ(r.error(), HistoryInsertError::Full);
                } else {
                    ASSERT_TRUE(r.has_value());
                    if (keep_last && model.size() >= limit) {
                        ASSERT_TRUE(r->has_value());
                        EXPECT_EQ((*r)->sequence_number, model.begin()->first);
                        EXPECT_EQ((*(*r)->payload)[0], model.begin()->second);
                        model.erase(model.begin());
                    } else {
                        EXPECT_FALSE(r->has_value());
                    }
                    model.emplace(sn, fill);
                }
            }
            // After every operation, the numbers, payload bytes and both bounds are compared
            // against the model.
            std::vector<SequenceNumber> want;
            for (const auto& [sn, fill] : model) {
                want.push_back(sn);
                const CacheChange* c = h.find(sn);
                ASSERT_NE(c, nullptr) << sn;
                EXPECT_EQ((*c->payload)[0], fill);
            }
            ASSERT_EQ(held(h), want);
            // The floor never decreases and inserts stay at or below floor+30, so floor+31 can
            // never be held.
            EXPECT_EQ(h.find(floor + 31), nullptr);
            EXPECT_EQ(h.min_sn(), model.empty() ? std::nullopt : std::optional(model.begin()->first));
            EXPECT_EQ(h.max_sn(), model.empty() ? std::nullopt : std::optional(model.rbegin()->first));
        }
    }
}

}  // namespace
}  // namespace kaldrin::rtps
