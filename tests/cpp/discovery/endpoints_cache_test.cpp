// The SEDP endpoint cache: replacement, the per-participant limit and its
// eviction order, removal, and topic-name conflicts.
#include <gtest/gtest.h>

#include <cstdint>

#include "discovery/discovered_endpoints_cache.hpp"
#include "discovery_test_support.hpp"

namespace kaldrin::discovery {
namespace {

using namespace test;

// P and Q differ only in their last byte, so P's GUIDs sort before Q's. prefix_of(0), used below,
// sorts before both.
const GuidPrefix P = prefix_of(1);
const GuidPrefix Q = prefix_of(2);

// Reinserting the same GUID overwrites the data and received_at in place. added is false, nothing
// is evicted, and P's count stays at 1.
TEST(DiscoveredEndpointsCache, SecondInsertOfAnEndpointReplacesRecordAndTime) {
    DiscoveredEndpointsCache cache;
    auto first = publication(writer_guid(P, 1));
    auto second = publication(writer_guid(P, 1));
    second.partition = {"p"};
    EXPECT_TRUE(cache.insert_publication(first, ms(1)).added);
    const auto again = cache.insert_publication(second, ms(2));
    EXPECT_FALSE(again.added);
    EXPECT_FALSE(again.evicted.has_value());
    ASSERT_EQ(cache.publications().size(), 1u);
    const auto& entry = cache.publications().at(writer_guid(P, 1));
    EXPECT_EQ(entry.data.partition, std::vector<std::string>{"p"});
    EXPECT_EQ(entry.received_at, ms(2));
    EXPECT_EQ(cache.publications_of(P), 1u);
}

// After 256 publications of P, the 257th evicts the one with the oldest received_at among P's
// publications only.
TEST(DiscoveredEndpointsCache, LimitEvictsTheLeastRecentlyReceivedOfThatParticipant) {
    DiscoveredEndpointsCache cache;
    for (std::uint32_t i = 1; i <= 256; ++i) {
        ASSERT_TRUE(cache.insert_publication(publication(writer_guid(P, i)), ms(i)).added);
    }
    // A subscription of P and a publication of Q, both received at 0 ms and older than all of P's
    // publications. They must survive, which shows eviction looks only at the same participant and
    // kind.
    cache.insert_subscription(subscription(reader_guid(P, 1)), ms(0));
    cache.insert_publication(publication(writer_guid(Q, 1)), ms(0));
    // Endpoint 1 is refreshed, so endpoint 2 is now the oldest of P.
    cache.insert_publication(publication(writer_guid(P, 1)), ms(500));

    // Endpoint 1 now dates from 500 ms, so endpoint 2 at 2 ms is the oldest of P's publications.
    const auto r = cache.insert_publication(publication(writer_guid(P, 257)), ms(600));
    EXPECT_TRUE(r.added);
    ASSERT_TRUE(r.evicted.has_value());
    EXPECT_EQ(r.evicted->endpoint_guid, writer_guid(P, 2));
    EXPECT_FALSE(cache.publications().contains(writer_guid(P, 2)));
    EXPECT_TRUE(cache.publications().contains(writer_guid(P, 1)));
    EXPECT_EQ(cache.publications_of(P), 256u);
    // Other participants and the other kind are untouched.
    EXPECT_TRUE(cache.publications().contains(writer_guid(Q, 1)));
    EXPECT_EQ(cache.subscriptions_of(P), 1u);
}

TEST(DiscoveredEndpointsCache, TiesAreBrokenByTheLowerGuid) {
    // A limit of two publications and two subscriptions per participant.
    DiscoveredEndpointsCache cache(2, 2);
    cache.insert_publication(publication(writer_guid(P, 9)), ms(1));
    cache.insert_publication(publication(writer_guid(P, 3)), ms(1));
    // All three arrive at 1 ms. Of entities 0x902 and 0x302, and the incoming 0x502, the lowest
    // GUID, key 3, is evicted.
    const auto r = cache.insert_publication(publication(writer_guid(P, 5)), ms(1));
    ASSERT_TRUE(r.evicted.has_value());
    EXPECT_EQ(r.evicted->endpoint_guid, writer_guid(P, 3));
}

TEST(DiscoveredEndpointsCache, ALimitOfZeroStillKeepsOne) {
    // A limit of zero acts as one: the second insert evicts the first and keeps the new endpoint.
    DiscoveredEndpointsCache cache(0, 0);
    cache.insert_subscription(subscription(reader_guid(P, 1)), ms(1));
    const auto r = cache.insert_subscription(subscription(reader_guid(P, 2)), ms(2));
    ASSERT_TRUE(r.evicted.has_value());
    EXPECT_EQ(cache.subscriptions_of(P), 1u);
    EXPECT_TRUE(cache.subscriptions().contains(reader_guid(P, 2)));
}

// Publications and subscriptions are kept in separate maps, so one GUID can appear in both.
TEST(DiscoveredEndpointsCache, SameGuidAsPublicationAndSubscriptionKeepsBoth) {
    DiscoveredEndpointsCache cache;
    const Guid g = writer_guid(P, 4);
    cache.insert_publication(publication(g), ms(1));
    cache.insert_subscription(subscription(g), ms(1));
    EXPECT_EQ(cache.publications().size(), 1u);
    EXPECT_EQ(cache.subscriptions().size(), 1u);
}

TEST(DiscoveredEndpointsCache, RemovesOneEndpointOrAWholeParticipant) {
    DiscoveredEndpointsCache cache;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        cache.insert_publication(publication(writer_guid(P, i)), ms(i));
        cache.insert_subscription(subscription(reader_guid(P, i)), ms(i));
    }
    cache.insert_publication(publication(writer_guid(Q, 1)), ms(1));
    cache.insert_subscription(subscription(reader_guid(prefix_of(0), 1)), ms(1));

    const auto one = cache.remove_publication(writer_guid(P, 2));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->endpoint_guid, writer_guid(P, 2));
    EXPECT_FALSE(cache.remove_publication(writer_guid(P, 2)).has_value());
    // No subscription has a writer GUID, so nothing is found and std::nullopt is returned.
    EXPECT_FALSE(cache.remove_subscription(writer_guid(P, 1)).has_value());
    EXPECT_EQ(cache.publications_of(P), 2u);

    // Removes only P's endpoints and returns them. Publications come back in GUID order, keys 1
    // and 3, after key 2 was removed above.
    const auto all = cache.remove_participant(P);
    ASSERT_EQ(all.publications.size(), 2u);
    EXPECT_EQ(all.publications[0].endpoint_guid, writer_guid(P, 1));
    EXPECT_EQ(all.publications[1].endpoint_guid, writer_guid(P, 3));
    EXPECT_EQ(all.subscriptions.size(), 3u);
    EXPECT_EQ(cache.publications_of(P), 0u);
    EXPECT_EQ(cache.subscriptions_of(P), 0u);
    // Neighbours in GUID order stay.
    EXPECT_EQ(cache.publications().size(), 1u);
    // Q's publication and the subscription of prefix_of(0) lie on either side of P in GUID order,
    // and both remain.
    EXPECT_EQ(cache.subscriptions().size(), 1u);
    // The participant starts afresh afterwards.
    for (std::uint32_t i = 1; i <= 3; ++i) {
        // The per-participant counts were reset by the removal, so the limit starts again from
        // zero.
        EXPECT_TRUE(cache.insert_publication(publication(writer_guid(P, i)), ms(9)).added);
    }
    EXPECT_EQ(cache.publications_of(P), 3u);
}

// A conflict is the same topic name with a different type name. Both comparisons are
// case-sensitive.
TEST(DiscoveredEndpointsCache, TopicNameConflicts) {
    DiscoveredEndpointsCache cache;
    EXPECT_FALSE(cache.topic_name_conflicts("Square", "ShapeType"));
    cache.insert_publication(publication(writer_guid(P, 1), "Square", "ShapeType"), ms(1));
    cache.insert_subscription(subscription(reader_guid(Q, 1), "square", "Other"), ms(1));
    // "square" is a different topic from "Square", so its type "Other" causes no conflict.
    EXPECT_FALSE(cache.topic_name_conflicts("Square", "ShapeType"));
    // The cached "Square" has type "ShapeType", which differs from "shapetype".
    EXPECT_TRUE(cache.topic_name_conflicts("Square", "shapetype"));
    cache.insert_subscription(subscription(reader_guid(Q, 2), "Square", "Other"), ms(1));
    // A subscription on "Square" with type "Other" now conflicts with the queried "ShapeType".
    EXPECT_TRUE(cache.topic_name_conflicts("Square", "ShapeType"));
}

}  // namespace
}  // namespace kaldrin::discovery
