// Participants without runtime: the factory's bookkeeping, topics and their
// registry, publishers and subscribers, membership, the ignore operations,
// the discovery queries of an offline participant, the built-in types and
// the listener chains of writers and readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "dcps/entities/builtin_subscriber.hpp"
#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/data_writer.hpp"
#include "dcps/entities/participant_factory.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"
#include "entities_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using test::offline_participant;

TEST(Factory, KeepsEveryParticipantPerDomainInCreationOrder) {
    auto& factory = DomainParticipantFactory::instance();
    EXPECT_EQ(&factory, &DomainParticipantFactory::instance());
    const std::int32_t domain = 4711;
    const auto before = factory.tracked(domain).size();
    auto a = factory.create_participant_offline(domain, {});
    auto b = factory.create_participant_offline(domain, {});
    auto other = factory.create_participant_offline(-5, {});
    const auto kept = factory.tracked(domain);
    ASSERT_EQ(kept.size(), before + 2);
    EXPECT_EQ(kept[before].instance_handle(), a.instance_handle());
    EXPECT_EQ(kept[before + 1].instance_handle(), b.instance_handle());
    EXPECT_EQ(other.domain_id(), -5);
    EXPECT_EQ(a.domain_id(), domain);
    EXPECT_FALSE(a.runtime()) << "offline: no runtime";
}

// The built-in subscriber, its four readers and their four topics take ten consecutive handles,
// and the participant's own handle comes right after them. For example, if the subscriber got 100,
// the participant reader's topic is 101, that reader 102, and so on up to the subscription reader
// at 108, leaving 109 for the participant.
TEST(Factory, OfflineParticipantHandleFollowsItsBuiltinSubscriber) {
    auto p = offline_participant();
    const auto& b = *p.builtin_subscriber();
    const std::vector<InstanceHandle> handles{
        b.subscriber().instance_handle(),           b.participant_reader()->topic().instance_handle(),
        b.participant_reader()->instance_handle(),  b.topic_reader()->topic().instance_handle(),
        b.topic_reader()->instance_handle(),        b.publication_reader()->topic().instance_handle(),
        b.publication_reader()->instance_handle(),  b.subscription_reader()->topic().instance_handle(),
        b.subscription_reader()->instance_handle(), p.instance_handle()};
    for (std::size_t i = 1; i < handles.size(); ++i) EXPECT_EQ(handles[i], handles[0] + i) << i;
    // The built-in readers: not registered, RELIABLE and TRANSIENT_LOCAL.
    EXPECT_EQ(b.participant_reader()->topic().name(), "DCPSParticipant");
    EXPECT_EQ(b.subscription_reader()->topic().type_name(), "DDS::SubscriptionBuiltinTopicData");
    // History is compared with a default-constructed DataReaderQos, so this built-in reader keeps
    // the default history while its reliability and durability are set as the comment above says.
    const auto q = b.publication_reader()->qos();
    EXPECT_EQ(q.reliability.kind, qos::ReliabilityKind::Reliable);
    EXPECT_EQ(q.durability.kind, qos::DurabilityKind::TransientLocal);
    EXPECT_EQ(q.history, qos::DataReaderQos{}.history);
    // On an offline participant the built-in topic reader has no entity id, just like the offline
    // user readers and writers checked below.
    EXPECT_FALSE(b.topic_reader()->entity_id());
    EXPECT_TRUE(b.subscriber().readers().empty()) << "the built-in readers are not tracked";
}

// User entities take consecutive handles in the order they are created: participant, topic,
// publisher, subscriber, writer, reader. No other handle is handed out between these calls in this
// single-threaded test.
TEST(Participant, HandlesFollowConstructionOrder) {
    auto p = offline_participant();
    auto topic = p.create_topic<RawBytes>("order");
    auto pub = p.create_publisher({});
    auto sub = p.create_subscriber({});
    auto writer = pub.create_datawriter(*topic, {});
    auto reader = sub.create_datareader(*topic, {});
    ASSERT_TRUE(writer && reader);
    const std::vector<InstanceHandle> handles{p.instance_handle(),          topic->instance_handle(),
                                              pub.instance_handle(),        sub.instance_handle(),
                                              (*writer)->instance_handle(), (*reader)->instance_handle()};
    for (std::size_t i = 1; i < handles.size(); ++i) EXPECT_EQ(handles[i], handles[0] + i) << i;
}

// One parameter of TopicNames. The last lambda of the instantiation turns `name` into the gtest
// case-name suffix, and `topic` is the exact text passed to create_topic.
struct TopicNameCase {
    const char* name;
    std::string topic;
};

class TopicNames : public ::testing::TestWithParam<TopicNameCase> {};

// Concatenates `piece` `times` times. Used to build multibyte names whose length in octets, not
// characters, sits at the limit. "é" is two UTF-8 octets, so "a" + 32763 × "é" is 1 + 65526 =
// 65527 octets.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Each parameter must create exactly one topic whose name is kept verbatim, with spaces, dots and
// padding untouched. The topic gets the RawBytes type name, and its handle counts as a member of
// the participant.
TEST_P(TopicNames, AnyNonEmptyTextIsAName) {
    auto p = offline_participant();
    auto bytes = p.create_topic<RawBytes>(GetParam().topic);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->name(), GetParam().topic);
    EXPECT_EQ(bytes->type_name(), "kaldrin::RawBytes");
    EXPECT_EQ(p.topics_len(), 1u);
    EXPECT_TRUE(p.contains_entity(bytes->instance_handle()));
}

INSTANTIATE_TEST_SUITE_P(Names, TopicNames,
                         ::testing::Values(TopicNameCase{"space", " "}, TopicNameCase{"slashes", "a/b/../c"},
                                           TopicNameCase{"non_ascii", "Größe ✓"},
                                           TopicNameCase{"long", std::string(10000, 'x')},
                                           TopicNameCase{"padded", "  Square  "},
                                           // The longest names the discovery records carry: 65527 octets.
                                           TopicNameCase{"longest", std::string(65527, 'x')},
                                           TopicNameCase{"longest_multibyte", "a" + repeated("é", 32763)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name is carried in the discovery records as one CDR string parameter
// (4 length octets, the text, a NUL, within a 16-bit parameter length): a
// name of more than 65527 octets could never be announced, so it is refused
// and the registry stays as it was. Octets count, not characters.
TEST(Topics, NamesTooLongForDiscoveryAreRefused) {
    // Each over-long name is refused for two different types. The registry is still empty after
    // the four refused calls, and a 65527-octet name is then accepted, which pins the limit to a
    // single octet.
    auto p = offline_participant();
    const std::string too_long(65528, 'x');
    const std::string too_long_multibyte = repeated("é", 32764);  // 32764 characters, 65528 octets
    for (const std::string& name : {too_long, too_long_multibyte}) {
        auto bytes = p.create_topic<RawBytes>(name);
        ASSERT_FALSE(bytes);
        // The error is compared whole, so both types fail with the same bad_parameter text.
        EXPECT_EQ(bytes.error(), DdsError::bad_parameter("topic name too long"));
        auto shapes = p.create_topic<ShapeType>(name);
        ASSERT_FALSE(shapes);
        EXPECT_EQ(shapes.error(), DdsError::bad_parameter("topic name too long"));
    }
    EXPECT_EQ(p.topics_len(), 0u);
    EXPECT_TRUE(p.create_topic<RawBytes>(std::string(65527, 'x')));
    EXPECT_EQ(p.topics_len(), 1u);
}

// The registry rules in order: an empty name is a bad_parameter. The same name with the same type
// returns the existing record. The same name with another type is an inconsistent_policy whichever
// type came first. Names are compared case-sensitively.
TEST(Topics, RegistryRules) {
    auto p = offline_participant();
    EXPECT_EQ(p.topics_len(), 0u);

    auto empty = p.create_topic<ShapeType>("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), DdsError::bad_parameter("topic name"));

    auto a = p.create_topic<RawBytes>("Square");
    auto again = p.create_topic<RawBytes>("Square");
    ASSERT_TRUE(a && again);
    EXPECT_EQ(again->instance_handle(), a->instance_handle()) << "one record per name";
    // Equal inner values show both results refer to one registry record rather than to two records
    // with equal contents.
    EXPECT_EQ(again->inner(), a->inner());
    EXPECT_EQ(p.topics_len(), 1u);

    auto reused = p.create_topic<ShapeType>("Square");
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), DdsError::inconsistent_policy("topic name reused with different type"));
    EXPECT_EQ(p.topics_len(), 1u);
    EXPECT_EQ(a->type_name(), "kaldrin::RawBytes") << "the first topic stays";

    auto shape = p.create_topic<ShapeType>("square");
    ASSERT_TRUE(shape) << "names differing in case are two topics";
    EXPECT_EQ(shape->type_name(), "ShapeType");
    EXPECT_EQ(p.topics_len(), 2u);
    auto reused_other_way = p.create_topic<RawBytes>("square");
    ASSERT_FALSE(reused_other_way);
    // Only the text is compared here, showing the same message when RawBytes comes second and
    // ShapeType first.
    EXPECT_EQ(reused_other_way.error().text(), "topic name reused with different type");
}

// Every handle created under p is a member of p and not of the other participant. Handle 0, the
// built-in subscriber and a publisher of the other participant are not members of p. So the
// built-in entities, though numbered next to the participant, do not belong to its membership.
TEST(Participant, ContainsWhatWasCreatedUnderIt) {
    auto p = offline_participant();
    auto other = offline_participant();
    auto topic = p.create_topic<ShapeType>("contains");
    auto pub = p.create_publisher({});
    auto sub = p.create_subscriber({});
    auto w = pub.create_datawriter(*topic, {});
    auto r = sub.create_datareader(*topic, {});
    ASSERT_TRUE(w && r);
    for (InstanceHandle h : {p.instance_handle(), topic->instance_handle(), pub.instance_handle(),
                             sub.instance_handle(), (*w)->instance_handle(), (*r)->instance_handle()}) {
        EXPECT_TRUE(p.contains_entity(h)) << h;
        EXPECT_FALSE(other.contains_entity(h)) << h;
    }
    EXPECT_FALSE(p.contains_entity(0));
    EXPECT_FALSE(p.contains_entity(p.builtin_subscriber()->subscriber().instance_handle()));
    EXPECT_FALSE(p.contains_entity(other.create_publisher({}).instance_handle()));
}

// Ignores on an offline participant are stored per kind in the ignore filter: handle 7, ignored as
// a publication, is not thereby ignored as a subscription. The all-ones handle is accepted like
// any other. Without a runtime, nothing is ever discovered.
TEST(Participant, OfflineDiscoveryIsEmptyAndIgnoresAreAccepted) {
    auto p = offline_participant();
    p.ignore_participant(42);
    p.ignore_topic(~InstanceHandle{0});
    p.ignore_publication(7);
    p.ignore_subscription(8);
    EXPECT_TRUE(p.ignore_filter()->is_participant_ignored(42));
    EXPECT_TRUE(p.ignore_filter()->is_topic_ignored(~InstanceHandle{0}));
    EXPECT_TRUE(p.ignore_filter()->is_publication_ignored(7));
    EXPECT_TRUE(p.ignore_filter()->is_subscription_ignored(8));
    EXPECT_FALSE(p.ignore_filter()->is_subscription_ignored(7));
    EXPECT_TRUE(p.get_discovered_participants().empty());
    EXPECT_TRUE(p.get_discovered_topics().empty());
}

TEST(Participant, BuiltinTypeRegistryHoldsTheFourTypes) {
    auto p = offline_participant();
    // The guard is checked before the double dereference, since lock() yields something that can
    // be empty.
    auto guard = p.inner()->builtin_types.lock();
    ASSERT_TRUE(guard);
    std::vector<std::string> names;
    for (const auto& [name, type] : **guard) names.push_back(name);
    // The expected names are in lexicographic order, so the registry must iterate its four types
    // in name order for this comparison to hold.
    EXPECT_EQ(names, (std::vector<std::string>{"DDS::Bytes", "DDS::KeyedBytes", "DDS::KeyedString", "DDS::String"}));
}

TEST(Participant, DiscoveredTopicHandle) {
    // The constant pins the handle derived from the name and type pair. The second check shows
    // that the type name takes part in the derivation, not just the topic name.
    EXPECT_EQ(discovered_topic_handle("Square", "ShapeType"), 0x079648CEBBB18536ull);
    EXPECT_NE(discovered_topic_handle("Square", "ShapeType"), discovered_topic_handle("Square", "kaldrin::RawBytes"));
}

// A publisher and a subscriber list their writers and readers in creation order. The participant
// keeps its own lists of all writers and readers, which equal these lists here because there is
// only one publisher and one subscriber.
TEST(Participant, ChildListsInCreationOrder) {
    auto p = offline_participant();
    auto topic = p.create_topic<RawBytes>("lists");
    auto pub = p.create_publisher({});
    auto sub = p.create_subscriber({});
    auto w1 = pub.create_datawriter(*topic, {});
    auto w2 = pub.create_datawriter(*topic, {});
    auto r1 = sub.create_datareader(*topic, {});
    auto r2 = sub.create_datareader(*topic, {});
    ASSERT_TRUE(w1 && w2 && r1 && r2);
    EXPECT_EQ(pub.writers(), (std::vector<InstanceHandle>{(*w1)->instance_handle(), (*w2)->instance_handle()}));
    EXPECT_EQ(sub.readers(), (std::vector<InstanceHandle>{(*r1)->instance_handle(), (*r2)->instance_handle()}));
    EXPECT_EQ(**p.inner()->writers.lock(), pub.writers());
    EXPECT_EQ(**p.inner()->readers.lock(), sub.readers());
    EXPECT_FALSE((*w1)->entity_id()) << "offline writers have no entity id";
    EXPECT_FALSE((*r1)->entity_id());
}

// --- listener chains ---------------------------------------------------------------

TEST(ListenerChain, WriterPublisherParticipantSlots) {
    auto p = offline_participant();
    auto topic = p.create_topic<ShapeType>("chain-w");
    auto pub = p.create_publisher({});
    auto w = *pub.create_datawriter(*topic, {});
    // One recording listener for each level of the writer's chain: the writer itself, its
    // publisher and its participant.
    auto own = std::make_shared<test::RecordingListener>();
    auto publisher_l = std::make_shared<test::RecordingListener>();
    auto participant_l = std::make_shared<test::RecordingListener>();

    auto chain = w->listener_chain();
    // A fresh writer starts with all three slots of its chain empty.
    EXPECT_FALSE(chain.writer.listener || chain.publisher.listener || chain.participant.listener);

    **pub.inner()->listener.lock() = ListenerSlot<PublisherListener>{publisher_l, PUBLICATION_MATCHED_STATUS};
    **p.inner()->listener.lock() = ListenerSlot<DomainParticipantListener>{participant_l, LIVELINESS_LOST_STATUS};
    // Mask 0 still fills the writer's slot, but the slot claims no status.
    w->set_listener(own, 0);
    chain = w->listener_chain();
    EXPECT_EQ(chain.writer.listener, own);
    EXPECT_EQ(chain.writer.mask, 0u) << "mask 0 is kept";
    EXPECT_EQ(chain.publisher.listener, publisher_l);
    EXPECT_EQ(chain.participant.listener, participant_l);
    // With mask 0 the writer's own listener takes nothing: the publisher's
    // and participant's take their statuses.
    dispatch_publication_matched(chain, w->instance_handle(), PublicationMatchedStatus{1, 1, 1, 1, 0});
    dispatch_liveliness_lost(chain, w->instance_handle(), 3, 3);
    EXPECT_TRUE(own->calls().empty());
    EXPECT_EQ(publisher_l->count("publication_matched"), 1u);
    // Each status reaches the listener whose mask names it. PUBLICATION_MATCHED goes to the
    // publisher and LIVELINESS_LOST to the participant; neither falls back to the writer's own
    // listener, whose mask is empty.
    EXPECT_EQ(participant_l->count("liveliness_lost"), 1u);

    auto second = std::make_shared<test::RecordingListener>();
    w->set_listener(second, PUBLICATION_MATCHED_STATUS);
    EXPECT_EQ(w->listener_chain().writer.listener, second) << "the second replaces the first";
    w->set_listener(nullptr, 0);
    EXPECT_FALSE(w->listener_chain().writer.listener) << "none empties the slot";
}

// Same checks for the reader side. The subscriber and participant slots, set directly through
// their inner locks, show up in listener_chain, and the reader's own slot is filled and then
// cleared through set_listener.
TEST(ListenerChain, ReaderSubscriberParticipantSlots) {
    auto p = offline_participant();
    auto topic = p.create_topic<RawBytes>("chain-r");
    auto sub = p.create_subscriber({});
    auto r = *sub.create_datareader(*topic, {});
    auto subscriber_l = std::make_shared<test::RecordingListener>();
    auto participant_l = std::make_shared<test::RecordingListener>();
    **sub.inner()->listener.lock() = ListenerSlot<SubscriberListener>{subscriber_l, DATA_ON_READERS_STATUS};
    **p.inner()->listener.lock() = ListenerSlot<DomainParticipantListener>{participant_l, DATA_AVAILABLE_STATUS};
    auto chain = r->listener_chain();
    EXPECT_EQ(chain.subscriber.listener, subscriber_l);
    EXPECT_EQ(chain.participant.listener, participant_l);
    r->set_listener(std::make_shared<test::RecordingListener>(), DATA_AVAILABLE_STATUS);
    EXPECT_TRUE(r->listener_chain().reader.listener);
    r->set_listener(nullptr, 0);
    EXPECT_FALSE(r->listener_chain().reader.listener);
}

TEST(ListenerChain, ParticipantGoneLeavesItsSlotEmpty) {
    // A participant the factory does not keep, gone while its publisher and
    // subscriber live on (they refer to it weakly).
    std::optional<Publisher> pub;
    std::optional<Subscriber> sub;
    {
        // Created with new_offline rather than through the factory, so nothing keeps this
        // participant alive once the block ends.
        auto p = DomainParticipant::new_offline(0, {});
        **p.inner()->listener.lock() =
            ListenerSlot<DomainParticipantListener>{std::make_shared<test::RecordingListener>(), ~StatusMask{0}};
        pub = p.create_publisher({});
        sub = p.create_subscriber({});
        // While the participant lives, the publisher's writer chain sees its listener through the
        // weak reference.
        EXPECT_TRUE(pub->snapshot_writer_chain({}).participant.listener);
    }
    // After the block the weak reference has expired, so the participant slot of both chains is
    // empty, while the publisher and subscriber themselves stay usable.
    EXPECT_FALSE(pub->snapshot_writer_chain({}).participant.listener);
    EXPECT_FALSE(sub->snapshot_reader_chain({}).participant.listener);
    // 99 is an arbitrary handle with no writer behind it. With the participant gone, only the
    // publisher's own list records it.
    pub->track_writer(99);
    EXPECT_EQ(pub->writers(), std::vector<InstanceHandle>{99}) << "tracked by the publisher alone";
}

}  // namespace
}  // namespace kaldrin::dcps
