// The built-in topic inboxes: what a push appends, where, and the bound that
// keeps an untaken inbox from growing without end.
#include "dcps/runtime/builtin_sinks.hpp"

#include <gtest/gtest.h>

namespace kaldrin::dcps {
namespace {

// Fills every prefix byte with the tag and uses the participant entity id. Different tags give
// different keys.
rtps::Guid guid(std::uint8_t tag) {
    rtps::Guid g;
    g.prefix.bytes.fill(tag);
    g.entity_id = rtps::ENTITYID_PARTICIPANT;
    return g;
}

// Expected bytes come from the sample type's own encoder. A failed encode is recorded, but the
// function still returns whatever was written.
template <class Sample>
std::vector<std::uint8_t> encoded(const Sample& s) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(Sample::encode(s, out));
    return out;
}

// The body of a built-in item: the whole payload, as the reader's take reads it.
std::vector<std::uint8_t> body_of(const UserSample& item) {
    // Returns empty for a lifecycle item or a start/end range outside the payload. Such an item
    // then never equals a non-empty encoding.
    const auto* d = item.data();
    if (d == nullptr || d->start > d->end || d->end > d->payload->size()) return {};
    return {d->payload->begin() + static_cast<std::ptrdiff_t>(d->start),
            d->payload->begin() + static_cast<std::ptrdiff_t>(d->end)};
}

// Each push kind lands as one item in its own inbox, with a zero writer GUID, zero strength, the
// XCDR1 flag and a payload that is exactly the encoding.
TEST(BuiltinSinks, EachPushLandsEncodedInItsOwnInbox) {
    const BuiltinSinks sinks;
    builtin_topics::ParticipantBuiltinTopicData participant{guid(1), {0xAA, 0xBB}};
    builtin_topics::TopicBuiltinTopicData topic;
    topic.key = builtin_topics::topic_key("Square", "ShapeType");
    topic.name = "Square";
    topic.type_name = "ShapeType";
    builtin_topics::PublicationBuiltinTopicData publication;
    publication.key = guid(2);
    publication.topic_name = "Square";
    builtin_topics::SubscriptionBuiltinTopicData subscription;
    subscription.key = guid(3);
    subscription.partition = {"a", "b"};

    ASSERT_TRUE(sinks.push_participant(participant));
    ASSERT_TRUE(sinks.push_topic(topic));
    ASSERT_TRUE(sinks.push_publication(publication));
    ASSERT_TRUE(sinks.push_subscription(subscription));

    // Pairs each inbox with the encoding its one item must carry.
    const std::vector<std::pair<InboxRef, std::vector<std::uint8_t>>> cases{
        {sinks.participant(), encoded(participant)},
        {sinks.topic(), encoded(topic)},
        {sinks.publication(), encoded(publication)},
        {sinks.subscription(), encoded(subscription)},
    };
    for (const auto& [inbox, want] : cases) {
        // take_all hands over the single item and leaves the inbox empty, as checked at the end of
        // the loop body.
        auto items = inbox->take_all();
        ASSERT_EQ(items.size(), 1u);
        const auto* d = items[0].data();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->writer_guid, rtps::Guid{});
        EXPECT_EQ(d->ownership_strength, 0);
        EXPECT_FALSE(d->xcdr2);
        EXPECT_EQ(d->start, 0u);
        // Exactly the encoding: no header in front, nothing behind.
        EXPECT_EQ(*d->payload, want);
        EXPECT_EQ(body_of(items[0]), want);
        EXPECT_EQ(inbox->size(), 0u);
    }
    // A participant sample without user data is 20 bytes.
    EXPECT_EQ(encoded(builtin_topics::ParticipantBuiltinTopicData{guid(4), {}}).size(), 20u);
}

// A push through the copy is visible through the original. Equality means shared inboxes, so a
// fresh BuiltinSinks differs, and every kind has its own inbox.
TEST(BuiltinSinks, CopiesShareTheirInboxes) {
    const BuiltinSinks sinks;
    const BuiltinSinks copy = sinks;  // what the runtime keeps
    ASSERT_TRUE(copy.push_participant({guid(5), {}}));
    EXPECT_EQ(sinks.participant()->size(), 1u);
    EXPECT_EQ(copy, sinks);
    EXPECT_NE(BuiltinSinks{}, sinks);
    EXPECT_NE(sinks.participant(), sinks.topic());
}

// Pushes 300 more items than the bound. The index of each push is carried in two user-data bytes,
// and the size is checked after every push.
TEST(BuiltinSinks, AnInboxKeepsItsNewestItemsUpToTheBound) {
    const BuiltinSinks sinks;
    const std::size_t pushed = BUILTIN_INBOX_CAPACITY + 300;
    for (std::size_t i = 0; i < pushed; ++i) {
        // The low and high bytes of the push index. For example, i = 300 gives m = 1, n = 44.
        const auto n = static_cast<std::uint8_t>(i & 0xFF);
        const auto m = static_cast<std::uint8_t>(i >> 8);
        ASSERT_TRUE(sinks.push_participant({guid(6), {m, n}}));
        ASSERT_LE(sinks.participant()->size(), BUILTIN_INBOX_CAPACITY);
    }
    auto items = sinks.participant()->take_all();
    ASSERT_EQ(items.size(), BUILTIN_INBOX_CAPACITY);
    // Oldest first: the 300 oldest were dropped, the newest is last.
    for (std::size_t k = 0; k < items.size(); ++k) {
        // The k-th kept item must be push number pushed − capacity + k. For k = 0 that is push
        // 300, the oldest survivor.
        const std::size_t i = pushed - BUILTIN_INBOX_CAPACITY + k;
        const auto body = body_of(items[k]);
        // 20 bytes of a sample with empty user data, plus the 2 user-data bytes, which sit at
        // offsets 20 and 21.
        ASSERT_EQ(body.size(), 22u);
        EXPECT_EQ(body[20], static_cast<std::uint8_t>(i >> 8)) << k;
        EXPECT_EQ(body[21], static_cast<std::uint8_t>(i & 0xFF)) << k;
    }
    // Drained: new pushes start over.
    ASSERT_TRUE(sinks.push_participant({guid(7), {}}));
    EXPECT_EQ(sinks.participant()->size(), 1u);
    EXPECT_EQ(sinks.topic()->size(), 0u);
}

// The bound never drops the item just pushed. Capacity 0 keeps 1 item, capacity 1 keeps 1, and
// capacity 3 keeps pushes 2, 3 and 4.
TEST(SampleInbox, AnyCapacityHoldsAtLeastTheNewestItem) {
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SampleInbox inbox(capacity);
        for (std::uint8_t i = 0; i < 5; ++i) {
            UserSample::Lifecycle l;
            // The first key-hash byte tells the five lifecycle items apart. The last one pushed
            // carries 4.
            l.key_hash[0] = i;
            ASSERT_TRUE(inbox.push(UserSample{l}));
        }
        const auto items = inbox.take_all();
        // The expected count is max(capacity, 1), so capacity 0 still holds the newest item.
        ASSERT_EQ(items.size(), std::max<std::size_t>(capacity, 1)) << capacity;
        EXPECT_EQ(items.back().lifecycle()->key_hash[0], 4);
    }
}

}  // namespace
}  // namespace kaldrin::dcps
