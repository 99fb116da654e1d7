// The built-in topic inboxes fed by live discovery: what a peer's
// announcements put into each of the four, and that a flood of
// announcements nobody takes keeps every inbox at its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dcps/runtime/builtin_sinks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "rtps/records/subscription_data.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

RuntimeConfig quiet() {
    RuntimeConfig c;
    c.initial_announce_count = 0;
    c.spdp_announce_period = Duration::from_parts(60, 0);
    return c;
}

std::shared_ptr<DcpsRuntime> must_start(std::int32_t domain, std::uint8_t tag, RuntimeConfig config = quiet()) {
    if (!test::in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    auto rt = DcpsRuntime::start(domain, test::test_prefix(tag), std::move(config));
    if (!rt) ADD_FAILURE() << "start failed: " << rt.error();
    return rt ? *rt : nullptr;
}

std::vector<std::uint8_t> body_of(const UserSample& item) {
    const auto* d = item.data();
    if (d == nullptr || d->start > d->end || d->end > d->payload->size()) return {};
    return {d->payload->begin() + static_cast<std::ptrdiff_t>(d->start),
            d->payload->begin() + static_cast<std::ptrdiff_t>(d->end)};
}

template <class Sample>
std::vector<std::uint8_t> encoded(const Sample& s) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(Sample::encode(s, out));
    return out;
}

using Bodies = std::vector<std::vector<std::uint8_t>>;

// Everything an inbox receives, kept across calls.
struct Collected {
    InboxRef inbox;
    std::vector<std::vector<std::uint8_t>> bodies;
    std::size_t update() {
        for (const auto& item : inbox->take_all()) bodies.push_back(body_of(item));
        return bodies.size();
    }
};

// A second runtime of the process announces a writer and a reader: the
// first one's inboxes receive its participant (with its user data), the
// publication, the subscription and a topic sample for each, every sample
// exactly once per record received over the network.
TEST(BuiltinTopicsLive, APeersParticipantTopicsPublicationsAndSubscriptions) {
    const std::int32_t domain = 212;
    auto a = must_start(domain, 90);
    ASSERT_TRUE(a);
    const BuiltinSinks sinks;
    a->attach_builtin_sinks(sinks);
    auto b_config = quiet();
    b_config.user_data = {0xC0, 0xFF, 0xEE};
    auto b = must_start(domain, 91, b_config);
    ASSERT_TRUE(b);

    rtps::records::PublicationBuiltinTopicData pub;
    pub.endpoint_guid = rtps::Guid{b->guid_prefix, rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterWithKey}};
    pub.participant_guid = rtps::Guid{b->guid_prefix, rtps::ENTITYID_PARTICIPANT};
    pub.topic_name = "Square";
    pub.type_name = "ShapeType";
    pub.partition = {"p1"};
    rtps::records::SubscriptionBuiltinTopicData sub;
    sub.endpoint_guid = rtps::Guid{b->guid_prefix, rtps::EntityId{{0, 0, 2}, rtps::EntityKind::UserReaderWithKey}};
    sub.participant_guid = pub.participant_guid;
    sub.topic_name = "Circle";
    sub.type_name = "ShapeType";
    ASSERT_TRUE(b->announce_publication(pub));
    ASSERT_TRUE(b->announce_subscription(sub));

    Collected participants{sinks.participant(), {}};
    Collected topics{sinks.topic(), {}};
    Collected publications{sinks.publication(), {}};
    Collected subscriptions{sinks.subscription(), {}};
    ASSERT_TRUE(test::eventually(
        [&] {
            return participants.update() >= 1 && topics.update() >= 2 && publications.update() >= 1 &&
                   subscriptions.update() >= 1;
        },
        5s));
    std::this_thread::sleep_for(300ms);
    topics.update();
    publications.update();
    subscriptions.update();
    participants.update();

    // The records as A received them (the SEDP cache holds the network copy
    // or the identical in-process one).
    rtps::records::PublicationBuiltinTopicData got_pub;
    rtps::records::SubscriptionBuiltinTopicData got_sub;
    {
        auto sedp = a->sedp->lock();
        ASSERT_TRUE(sedp);
        got_pub = (*sedp)->cache().publications().at(pub.endpoint_guid).data;
        got_sub = (*sedp)->cache().subscriptions().at(sub.endpoint_guid).data;
    }
    EXPECT_EQ(got_pub.topic_name, "Square");
    EXPECT_EQ(got_pub.partition, pub.partition);
    EXPECT_EQ(publications.bodies,
              Bodies{encoded(builtin_topics::PublicationBuiltinTopicData::from_discovery(got_pub))});
    EXPECT_EQ(subscriptions.bodies,
              Bodies{encoded(builtin_topics::SubscriptionBuiltinTopicData::from_discovery(got_sub))});
    // The two SEDP writers are independent: either topic sample may come first.
    auto want_topics = Bodies{encoded(builtin_topics::TopicBuiltinTopicData::from_publication(got_pub)),
                              encoded(builtin_topics::TopicBuiltinTopicData::from_subscription(got_sub))};
    std::sort(want_topics.begin(), want_topics.end());
    std::sort(topics.bodies.begin(), topics.bodies.end());
    EXPECT_EQ(topics.bodies, want_topics);
    // One sample per SPDP announcement received (multicast and unicast
    // alike), each B's participant with its user data.
    const auto want_participant = encoded(builtin_topics::ParticipantBuiltinTopicData{
        rtps::Guid{b->guid_prefix, rtps::ENTITYID_PARTICIPANT}, {0xC0, 0xFF, 0xEE}});
    ASSERT_FALSE(participants.bodies.empty());
    for (const auto& body : participants.bodies) EXPECT_EQ(body, want_participant);
    a->shutdown();
    b->shutdown();
}

// SEDP DATA of one record per sequence number, from a crafted peer.
std::vector<std::uint8_t> sedp_subscription(const test::CraftedPeer& peer, const std::string& topic,
                                            rtps::SequenceNumber sn, std::uint8_t key) {
    rtps::records::SubscriptionBuiltinTopicData s;
    s.endpoint_guid = rtps::Guid{peer.prefix, rtps::EntityId{{0, 0, key}, rtps::EntityKind::UserReaderWithKey}};
    s.participant_guid = rtps::Guid{peer.prefix, rtps::ENTITYID_PARTICIPANT};
    s.topic_name = topic;
    s.type_name = "ShapeType";
    rtps::DataSubmessage d;
    d.reader_id = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER;
    d.writer_id = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER;
    d.writer_sn = sn;
    d.serialized_payload = rtps::make_shared_octets(*s.to_pl_cdr_le());
    return *rtps::encode_data_datagram(peer.prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                       std::span<const rtps::DataSubmessage>(&d, 1));
}

// The topic name of an endpoint sample (after its two keys).
std::string topic_of(const std::vector<std::uint8_t>& body, std::size_t at) {
    if (body.size() < at + 4) return {};
    std::uint32_t n = 0;
    std::memcpy(&n, body.data() + at, 4);
    if (body.size() < at + 4 + n) return {};
    return std::string(body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       body.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
}

// More announcements than an inbox holds, and nobody taking: every inbox
// stops at 1024 items, holding the newest.
TEST(BuiltinTopicsLive, AFloodKeepsEachInboxAtItsBound) {
    const std::int32_t domain = 213;
    auto rt = must_start(domain, 92);
    ASSERT_TRUE(rt);
    const BuiltinSinks sinks;
    rt->attach_builtin_sinks(sinks);
    const auto meta = *domain_ports(domain)->metatraffic_unicast(0);
    test::CraftedPeer peer(93);

    const std::size_t flood = BUILTIN_INBOX_CAPACITY + 176;
    // Sent in batches, each one waiting until the runtime has handled the
    // previous: the loopback socket's buffer must never overflow, since a
    // lost SEDP record would stall the reliable reader behind it (the crafted
    // peer never repairs), however slow the build under test.
    constexpr std::size_t batch = 32;
    for (std::size_t i = 0; i < flood; ++i) {
        peer.socket.send_to(LOCALHOST, meta, peer.announcement());
        if (i % batch == batch - 1 || i + 1 == flood) {
            const auto want = std::min(i + 1, BUILTIN_INBOX_CAPACITY);
            ASSERT_TRUE(test::eventually([&] { return sinks.participant()->size() == want; }, 10s)) << i;
        }
    }
    ASSERT_EQ(rt->discovered_participants().size(), 1U);
    const auto known = [&](const std::string& publication_topic, const std::string& subscription_topic) {
        auto sedp = rt->sedp->lock();
        if (!sedp) return false;
        const auto& cache = (*sedp)->cache();
        const auto pub = std::ranges::any_of(cache.publications(), [&](const auto& entry) {
            return entry.second.data.topic_name == publication_topic;
        });
        const auto sub = std::ranges::any_of(cache.subscriptions(), [&](const auto& entry) {
            return entry.second.data.topic_name == subscription_topic;
        });
        return pub && sub;
    };
    for (std::size_t i = 0; i < flood; ++i) {
        const auto sn = static_cast<rtps::SequenceNumber>(i + 1);
        const auto key = static_cast<std::uint8_t>(i % 200 + 1);
        peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("P" + std::to_string(sn), sn, key));
        peer.socket.send_to(LOCALHOST, meta, sedp_subscription(peer, "S" + std::to_string(sn), sn, key));
        if (i % batch == batch - 1 || i + 1 == flood) {
            ASSERT_TRUE(test::eventually(
                [&] { return known("P" + std::to_string(sn), "S" + std::to_string(sn)); }, 10s))
                << i;
        }
    }
    const auto last_publication_topic = "P" + std::to_string(flood);
    std::this_thread::sleep_for(200ms);

    for (const auto& inbox : {sinks.participant(), sinks.topic(), sinks.publication(), sinks.subscription()}) {
        EXPECT_EQ(inbox->size(), BUILTIN_INBOX_CAPACITY);
    }
    // The newest are kept: the last publication and subscription samples are
    // the last records sent; the topic inbox ends with their topics.
    const auto publications = sinks.publication()->take_all();
    ASSERT_FALSE(publications.empty());
    EXPECT_EQ(topic_of(body_of(publications.back()), 32), last_publication_topic);
    EXPECT_EQ(topic_of(body_of(publications.front()), 32), "P" + std::to_string(flood - BUILTIN_INBOX_CAPACITY + 1));
    const auto subscriptions = sinks.subscription()->take_all();
    ASSERT_FALSE(subscriptions.empty());
    EXPECT_EQ(topic_of(body_of(subscriptions.back()), 32), "S" + std::to_string(flood));
    const auto topics = sinks.topic()->take_all();
    ASSERT_FALSE(topics.empty());
    const auto last_topic = topic_of(body_of(topics.back()), 16);
    EXPECT_TRUE(last_topic == "S" + std::to_string(flood) || last_topic == last_publication_topic) << last_topic;
    rt->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps
