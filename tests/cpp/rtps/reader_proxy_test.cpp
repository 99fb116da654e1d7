/*
 * Exercises ReaderProxy's bookkeeping for one reader. Acknowledgements raise highest_acked and
 * prune requested_changes and requested_fragments. Fragment requests are drained lowest first.
 * targets() picks a locator list and returns a handle that is kept until either locator list
 * changes; handles already returned keep their old contents.
 */
#include "rtps/engine/reader_proxy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kaldrin::rtps {
namespace {

using SnRanges = std::vector<std::pair<SequenceNumber, SequenceNumber>>;

// Copies the set's inclusive ranges into a vector so a whole set can be compared with a literal
// list of pairs.
template <typename T>
std::vector<std::pair<T, T>> ranges_of(const IntervalSet<T>& s) {
    return {s.ranges().begin(), s.ranges().end()};
}

TEST(ReaderProxy, AckedChangesSetNeverGoesDownAndDropsCoveredRequests) {
    ReaderProxy p;
    p.requested_changes.insert_range(1, 6);
    p.requested_fragments[3].insert(2);
    p.requested_fragments[7].insert(1);

    // Acknowledging up to 1 means nothing below 1 is acked, so highest_acked stays 0 and all six
    // requested changes, 1 to 6 inclusive, remain.
    p.acked_changes_set(1);
    EXPECT_EQ(p.highest_acked, 0);
    EXPECT_EQ(p.requested_changes.count(), 6u);

    // Acknowledging up to 5 sets highest_acked to 4 and drops requests 1 to 4, along with change
    // 3's fragment requests; change 7's are kept.
    p.acked_changes_set(5);
    EXPECT_EQ(p.highest_acked, 4);
    EXPECT_EQ(ranges_of(p.requested_changes), (SnRanges{{5, 6}}));
    EXPECT_FALSE(p.requested_fragments.contains(3));
    EXPECT_TRUE(p.requested_fragments.contains(7));

    // A lower acknowledgement never lowers highest_acked.
    p.acked_changes_set(3);
    EXPECT_EQ(p.highest_acked, 4);

    p.acked_changes_set(std::numeric_limits<SequenceNumber>::min());  // no overflow
    EXPECT_EQ(p.highest_acked, 4);
}

TEST(ReaderProxy, NextRequestedFragmentLowestChangeThenLowestFragment) {
    ReaderProxy p;
    p.requested_fragments[7].insert(3);
    p.requested_fragments[7].insert(2);
    p.requested_fragments[9].insert(1);
    using R = std::optional<std::pair<SequenceNumber, FragmentNumber>>;
    // Each call removes and returns the lowest fragment of the lowest change, so inserting 3
    // before 2 does not change the order.
    EXPECT_EQ(p.next_requested_fragment(), (R{{7, 2}}));
    EXPECT_EQ(p.next_requested_fragment(), (R{{7, 3}}));
    EXPECT_FALSE(p.requested_fragments.contains(7));  // emptied entry removed
    EXPECT_EQ(p.next_requested_fragment(), (R{{9, 1}}));
    EXPECT_EQ(p.next_requested_fragment(), std::nullopt);
    EXPECT_TRUE(p.requested_fragments.empty());
}

TEST(ReaderProxy, TargetsPreferMulticastAndAreFreshCopies) {
    const Locator uni = Locator::udpv4(127, 0, 0, 1, 7411);
    const Locator multi = Locator::udpv4(239, 255, 0, 1, 7401);
    struct Case {
        std::vector<Locator> unicast, multicast, expected;
    };
    // Multicast wins whenever it is non-empty; with both lists empty the handle is still non-null
    // and holds an empty list.
    const Case cases[] = {
        {{}, {}, {}},
        {{uni}, {}, {uni}},
        {{uni}, {multi}, {multi}},
        {{}, {multi}, {multi}},
    };
    for (const auto& c : cases) {
        ReaderProxy p{.unicast_locators = c.unicast, .multicast_locators = c.multicast};
        auto t = p.targets();
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, c.expected);
        // Changing the proxy after the call must leave the returned list as it was.
        p.unicast_locators.push_back(Locator::udpv4(10, 0, 0, 1, 1));
        EXPECT_EQ(*t, c.expected);  // not an alias of the proxy's lists
    }
}

TEST(ReaderProxy, TargetsAreKeptUntilTheLocatorsChange) {
    const Locator a = Locator::udpv4(127, 0, 0, 1, 7411);
    const Locator b = Locator::udpv4(127, 0, 0, 2, 7411);
    ReaderProxy p{.unicast_locators = {a}};
    const LocatorTargets first = p.targets();
    // A second call with no locator change returns the same handle.
    EXPECT_EQ(p.targets(), first);  // the same list, no copy per operation
    p.unicast_locators = {b};
    const LocatorTargets second = p.targets();
    ASSERT_NE(second, first);
    EXPECT_EQ(*second, std::vector<Locator>{b});
    EXPECT_EQ(*first, std::vector<Locator>{a});  // datagrams built earlier keep theirs
    // Setting multicast while unicast holds b switches the targets to the multicast list.
    p.multicast_locators = {a};
    EXPECT_EQ(*p.targets(), std::vector<Locator>{a});
}

}  // namespace
}  // namespace kaldrin::rtps
