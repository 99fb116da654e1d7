// What discovery feeds to the participant's built-in topic readers through
// the attached sinks, and what the ignore filter keeps out.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "dcps/runtime/builtin_sinks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using namespace std::chrono_literals;

// Loopback address every crafted peer sends to. Each test reaches its runtime at the domain's
// first metatraffic unicast port.
constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

// What the inboxes of the attached sinks hold, read without taking: each
// item's name as the feed pushed it ("participant", "publication Square",
// "topic Square", ...), per inbox.
class InboxLog {
public:
    // Takes the sinks by value. A BuiltinSinks copy shares its inboxes with the original, so this
    // log drains the same inboxes the runtime pushes into.
    explicit InboxLog(BuiltinSinks sinks) : sinks_(std::move(sinks)) {}

    // Takes what arrived since the last call and appends it to the log.
    const std::vector<std::string>& participants() {
        // Each accessor drains its inbox with take_all and appends to a log that persists across
        // calls. Repeated calls therefore return everything seen so far, and an item is never
        // counted twice.
        return drain(*sinks_.participant(), participants_, "participant");
    }
    const std::vector<std::string>& topics() { return drain(*sinks_.topic(), topics_, "topic"); }
    const std::vector<std::string>& publications() {
        return drain(*sinks_.publication(), publications_, "publication");
    }
    const std::vector<std::string>& subscriptions() {
        return drain(*sinks_.subscription(), subscriptions_, "subscription");
    }
    // Drains the participant inbox first, so the returned items include anything that arrived
    // since the last call.
    const std::vector<UserSample>& participant_items() {
        participants();
        return participant_items_;
    }
    const BuiltinSinks& sinks() const { return sinks_; }

private:
    // Names: the topic name of a topic sample follows its 16-byte key; that
    // of an endpoint sample follows the two keys.
    const std::vector<std::string>& drain(SampleInbox& inbox, std::vector<std::string>& log, const std::string& what) {
        // take_all empties the inbox, so each item reaches the log exactly once.
        for (auto& item : inbox.take_all()) {
            const auto* d = item.data();
            // An item without data is a lifecycle item. It is logged as "<kind> <lifecycle>" and
            // no name is read from it.
            if (d == nullptr) {
                log.push_back(what + " <lifecycle>");
                continue;
            }
            const auto& bytes = *d->payload;
            // Offset of the name's 4-byte length: 0 means participants get no name, 16 skips a
            // topic's key, and 32 skips an endpoint's two keys. For example, a publication of
            // "Square" has length 6 at bytes 32..35 and the name at bytes 36..41.
            const std::size_t at = what == "participant" ? 0 : what == "topic" ? 16 : 32;
            std::string name;
            // A payload too short for the length field, or for the length it declares, leaves the
            // name empty, and only the kind is logged.
            if (at != 0 && bytes.size() >= at + 4) {
                std::uint32_t n = 0;
                // The length is copied in host byte order.
                std::memcpy(&n, bytes.data() + at, 4);
                if (bytes.size() >= at + 4 + n) name.assign(bytes.begin() + at + 4, bytes.begin() + at + 4 + n);
            }
            log.push_back(name.empty() ? what : what + " " + name);
            // Only participant items are kept whole, so a test can inspect their payload and
            // header fields.
            if (what == "participant") participant_items_.push_back(std::move(item));
        }
        return log;
    }

    BuiltinSinks sinks_;
    std::vector<std::string> participants_, topics_, publications_, subscriptions_;
    std::vector<UserSample> participant_items_;
};

// Records a failure and returns null outside the private network namespace or when start fails, so
// every caller must ASSERT_TRUE the result. The config turns off the initial announcements and
// sets the periodic SPDP announcement to one per minute.
std::shared_ptr<DcpsRuntime> must_start(std::int32_t domain, std::uint8_t tag) {
    if (!test::in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    RuntimeConfig config;
    config.initial_announce_count = 0;
    config.spdp_announce_period = Duration::from_parts(60, 0);
    auto rt = DcpsRuntime::start(domain, test::test_prefix(tag), config);
    if (!rt) ADD_FAILURE() << "start failed: " << rt.error();
    return rt ? *rt : nullptr;
}

// Before any attach, the snapshot is empty. A second attach replaces the first, and equality of
// sinks means the same shared inboxes.
TEST(BuiltinFeed, SinksStartDetachedAndTheLastAttachedStays) {
    auto rt = must_start(80, 60);
    ASSERT_TRUE(rt);
    EXPECT_FALSE(rt->builtin_sinks_snapshot().has_value());
    InboxLog first{BuiltinSinks{}};
    InboxLog second{BuiltinSinks{}};
    rt->attach_builtin_sinks(first.sinks());
    rt->attach_builtin_sinks(second.sinks());
    EXPECT_EQ(rt->builtin_sinks_snapshot(), second.sinks());

    // Discovery after: only the attached sinks are fed.
    test::CraftedPeer peer(61);
    // A crafted SPDP announcement sent to the domain's first metatraffic unicast port.
    peer.socket.send_to(LOCALHOST, *domain_ports(80)->metatraffic_unicast(0), peer.announcement());
    // Polls for up to one second until the participant sample reaches the second sinks.
    ASSERT_TRUE(test::eventually([&] { return second.participants().size() == 1; }, 1s));
    // Checked only after the second sinks have received, so the first sinks had the same chance to
    // be fed.
    EXPECT_TRUE(first.participants().empty());
    rt->shutdown();
}

// One sample per announcement received, not per newly discovered participant. Once the participant
// is ignored, its announcements stop feeding the sinks but still refresh discovery.
TEST(BuiltinFeed, ParticipantSamplesPerAnnouncementUnlessIgnored) {
    const std::int32_t domain = 81;
    auto rt = must_start(domain, 62);
    ASSERT_TRUE(rt);
    InboxLog sinks{BuiltinSinks{}};
    auto filter = std::make_shared<IgnoreFilter>();
    rt->attach_builtin_sinks(sinks.sinks());
    rt->attach_ignore_filter(filter);
    const auto meta = *domain_ports(domain)->metatraffic_unicast(0);

    test::CraftedPeer peer(63);
    // Both announcements come from the same peer. The wait below expects two samples anyway.
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    ASSERT_TRUE(test::eventually([&] { return sinks.participants().size() == 2; }, 1s));
    // Each item: the encoded sample (participant GUID, empty user data: 20
    // bytes), no writer, no header.
    builtin_topics::ParticipantBuiltinTopicData sample;
    // The expected sample is keyed by the peer's prefix with the participant entity id and has
    // empty user data.
    sample.key = rtps::Guid{peer.prefix, rtps::ENTITYID_PARTICIPANT};
    std::vector<std::uint8_t> want;
    ASSERT_TRUE(builtin_topics::ParticipantBuiltinTopicData::encode(sample, want));
    ASSERT_EQ(want.size(), 20u);
    for (const auto& item : sinks.participant_items()) {
        const auto* d = item.data();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(*d->payload, want);
        EXPECT_EQ(d->start, 0u);
        EXPECT_EQ(d->end, want.size());
        EXPECT_EQ(d->writer_guid, rtps::Guid{});
        EXPECT_EQ(d->ownership_strength, 0);
        EXPECT_FALSE(d->xcdr2);
    }

    // The filter is keyed by the sample's instance handle. The third announcement must then be
    // dropped before it reaches the sinks.
    filter->ignore_participant(sample.instance_handle());
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    // An absence cannot be polled for, so the test waits a fixed time before checking that nothing
    // arrived.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sinks.participants().size(), 2u);
    // Ignored, yet still discovered and refreshed.
    EXPECT_EQ(rt->discovered_participants().size(), 1u);
    rt->shutdown();
}

// Each SEDP publication feeds a publication sample and a topic sample. Ignoring a topic drops only
// the topic sample; ignoring the publication or its participant drops both. The discovery cache
// keeps every record regardless.
TEST(BuiltinFeed, EndpointAndTopicSamplesPastTheIgnoreFilter) {
    const std::int32_t domain = 82;
    auto rt = must_start(domain, 64);
    ASSERT_TRUE(rt);
    InboxLog sinks{BuiltinSinks{}};
    auto filter = std::make_shared<IgnoreFilter>();
    rt->attach_builtin_sinks(sinks.sinks());
    rt->attach_ignore_filter(filter);
    const auto meta = *domain_ports(domain)->metatraffic_unicast(0);
    test::CraftedPeer peer(65);
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    // The participant sample is awaited before any SEDP record is sent.
    ASSERT_TRUE(test::eventually([&] { return sinks.participants().size() == 1; }, 1s));

    using Names = std::vector<std::string>;
    // First polls until both logs equal the expected lists. It then waits 50 ms and checks again,
    // so an extra push arriving late still fails the test. The subscription log must stay empty
    // because only publications are sent.
    const auto expect_pushes = [&](const Names& publications, const Names& topics) {
        EXPECT_TRUE(
            test::eventually([&] { return sinks.publications() == publications && sinks.topics() == topics; }, 1s));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sinks.publications(), publications);
        EXPECT_EQ(sinks.topics(), topics);
        EXPECT_TRUE(sinks.subscriptions().empty());
    };

    // The arguments are topic, sequence number and entity key. One record should yield
    // "publication Square" and "topic Square".
    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Square", 1, 1));
    expect_pushes({"publication Square"}, {"topic Square"});

    // The ignored topic handle is derived from the Circle/ShapeType topic key. The publication
    // sample still arrives, but no "topic Circle" follows.
    filter->ignore_topic(handle_of_guid(builtin_topics::topic_key("Circle", "ShapeType")));
    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Circle", 2, 2));
    expect_pushes({"publication Square", "publication Circle"}, {"topic Square"});

    // Entity key 3 with writer kind matches the Triangle record sent next. That record must feed
    // neither a publication sample nor a topic sample.
    filter->ignore_publication(
        handle_of_guid(rtps::Guid{peer.prefix, rtps::EntityId{{0, 0, 3}, rtps::EntityKind::UserWriterWithKey}}));
    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Triangle", 3, 3));
    std::this_thread::sleep_for(100ms);
    // Ignoring the whole participant drops the Pentagon record too, although its endpoint and
    // topic were never ignored.
    filter->ignore_participant(handle_of_guid(rtps::Guid{peer.prefix, rtps::ENTITYID_PARTICIPANT}));
    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Pentagon", 4, 4));
    std::this_thread::sleep_for(100ms);
    // After both ignores, the logs are still the two publications and the one topic from before.
    expect_pushes({"publication Square", "publication Circle"}, {"topic Square"});
    // Every record reached the discovery cache all the same.
    EXPECT_EQ((*rt->sedp->lock())->cache().publications().size(), 4u);
    rt->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps
