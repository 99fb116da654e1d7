// The in-process discovery shortcut: runtimes of one process with the same
// domain and SPDP multicast group put each other's endpoint records straight
// into their discovery caches, at start (pull) and at each announcement
// (push), past the target's ignore filter and without built-in samples.
#include <gtest/gtest.h>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/inproc.hpp"
#include "dcps/runtime/runtime.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using namespace std::chrono_literals;

// No SPDP beyond the first announcement, so the network road is slow to
// bring what the shortcut brings at once.
RuntimeConfig quiet(foundation::Ipv4Address group = {239, 255, 0, 1}) {
    RuntimeConfig c;
    c.initial_announce_count = 0;
    c.spdp_announce_period = Duration::from_parts(60, 0);
    c.spdp_multicast_group = group;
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

rtps::records::PublicationBuiltinTopicData publication(const rtps::GuidPrefix& prefix, std::uint8_t key,
                                                       const std::string& topic) {
    rtps::records::PublicationBuiltinTopicData p;
    p.endpoint_guid = rtps::Guid{prefix, rtps::EntityId{{0, 0, key}, rtps::EntityKind::UserWriterNoKey}};
    p.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
    p.topic_name = topic;
    p.type_name = "kaldrin::RawBytes";
    return p;
}

rtps::records::SubscriptionBuiltinTopicData subscription(const rtps::GuidPrefix& prefix, std::uint8_t key,
                                                         const std::string& topic) {
    rtps::records::SubscriptionBuiltinTopicData s;
    s.endpoint_guid = rtps::Guid{prefix, rtps::EntityId{{0, 0, key}, rtps::EntityKind::UserReaderNoKey}};
    s.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
    s.topic_name = topic;
    s.type_name = "kaldrin::RawBytes";
    return s;
}

bool knows_publication(DcpsRuntime& rt, const rtps::Guid& endpoint) {
    auto sedp = rt.sedp->lock();
    return sedp && (*sedp)->cache().publications().contains(endpoint);
}
bool knows_subscription(DcpsRuntime& rt, const rtps::Guid& endpoint) {
    auto sedp = rt.sedp->lock();
    return sedp && (*sedp)->cache().subscriptions().contains(endpoint);
}
bool knows_participant(DcpsRuntime& rt, const rtps::GuidPrefix& prefix) {
    auto cache = rt.participants_cache->lock();
    return cache && (*cache)->contains(prefix);
}

// A runtime that starts finds the endpoints its peers announced before, the
// moment its start returns; a later announcement reaches the peers the
// moment it returns. A runtime of another group, or another domain, is no
// peer.
TEST(InprocShortcut, PullAtStartAndPushOnAnnouncement) {
    const std::int32_t domain = 203;
    auto a = must_start(domain, 80);
    ASSERT_TRUE(a);
    const auto a_pub = publication(a->guid_prefix, 1, "Early");
    const auto a_sub = subscription(a->guid_prefix, 2, "Early");
    ASSERT_TRUE(a->announce_publication(a_pub));
    ASSERT_TRUE(a->announce_subscription(a_sub));
    EXPECT_GE(inproc::registry_count(), 1u);

    auto b = must_start(domain, 81);
    auto other_group = must_start(domain, 82, quiet({239, 255, 0, 77}));
    auto other_domain = must_start(domain + 1, 83);
    ASSERT_TRUE(b && other_group && other_domain);
    EXPECT_TRUE(knows_publication(*b, a_pub.endpoint_guid));
    EXPECT_TRUE(knows_subscription(*b, a_sub.endpoint_guid));
    EXPECT_TRUE(knows_participant(*b, a->guid_prefix));
    for (auto* stranger : {other_group.get(), other_domain.get()}) {
        EXPECT_FALSE(knows_publication(*stranger, a_pub.endpoint_guid));
        EXPECT_FALSE(knows_participant(*stranger, a->guid_prefix));
    }
    // The participant a peer learns is the runtime as it announces itself.
    {
        auto cache = b->participants_cache->lock();
        ASSERT_TRUE(cache);
        const auto* known = (*cache)->find(a->guid_prefix);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(*known, a->self_as_discovered_participant());
    }

    const auto b_pub = publication(b->guid_prefix, 1, "Late");
    ASSERT_TRUE(b->announce_publication(b_pub));
    EXPECT_TRUE(knows_publication(*a, b_pub.endpoint_guid));
    EXPECT_TRUE(knows_participant(*a, b->guid_prefix));
    // Never into itself, never across groups or domains.
    EXPECT_FALSE(knows_publication(*b, b_pub.endpoint_guid));
    EXPECT_FALSE(knows_publication(*other_group, b_pub.endpoint_guid));
    EXPECT_FALSE(knows_publication(*other_domain, b_pub.endpoint_guid));
    for (auto* rt : {a.get(), b.get(), other_group.get(), other_domain.get()}) rt->shutdown();
}

// What the target's ignore filter names is dropped, endpoint and participant
// alike; what gets in feeds no built-in topic. The participant of a record
// is inserted with it.
// A participant that becomes known through the shortcut before its own
// announcement arrives is answered with ours at once, as one first seen in
// an announcement is: its announcement, when it comes, finds it known and is
// not answered, and without ours it would never talk SEDP to us (the
// runtimes here announce once a minute). Two domains keep the network and
// the shortcut from bringing them together by themselves.
TEST(InprocShortcut, APeerKnownFirstThroughTheShortcutGetsOurAnnouncementAtOnce) {
    auto a = must_start(206, 86);
    auto b = must_start(207, 87);
    ASSERT_TRUE(a && b);
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(knows_participant(*a, b->guid_prefix));
    ASSERT_FALSE(knows_participant(*b, a->guid_prefix));

    inproc_inject_publication(a, b->self_as_discovered_participant(), publication(b->guid_prefix, 1, "T"));
    EXPECT_TRUE(knows_participant(*a, b->guid_prefix));
    EXPECT_TRUE(test::eventually([&] { return knows_participant(*b, a->guid_prefix); }, 3s)) << "b never heard of a";
    a->shutdown();
    b->shutdown();
}

TEST(InprocShortcut, InjectionsPassTheIgnoreFilterAndFeedNoBuiltinTopic) {
    auto target = must_start(205, 84);
    ASSERT_TRUE(target);
    auto filter = std::make_shared<IgnoreFilter>();
    target->attach_ignore_filter(filter);
    const BuiltinSinks sinks;
    target->attach_builtin_sinks(sinks);

    // A participant that exists only here: nothing of it can come by the
    // network.
    const auto prefix = test::test_prefix(85);
    discovery::DiscoveredParticipant peer;
    peer.data.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
    peer.data.metatraffic_unicast_locator = rtps::Locator::udpv4(127, 0, 0, 1, 9);
    peer.data.builtin_endpoint_set = BUILTIN_ENDPOINT_SET;
    peer.sender_prefix = prefix;
    peer.sender_vendor_id = rtps::VENDORID_KALDRIN;

    const auto ignored_pub = publication(prefix, 1, "T");
    const auto ignored_sub = subscription(prefix, 2, "T");
    filter->ignore_publication(handle_of_guid(ignored_pub.endpoint_guid));
    filter->ignore_subscription(handle_of_guid(ignored_sub.endpoint_guid));
    inproc_inject_publication(target, peer, ignored_pub);
    inproc_inject_subscription(target, peer, ignored_sub);
    EXPECT_FALSE(knows_publication(*target, ignored_pub.endpoint_guid));
    EXPECT_FALSE(knows_subscription(*target, ignored_sub.endpoint_guid));
    // Dropped before anything was inserted: not even the participant.
    EXPECT_FALSE(knows_participant(*target, prefix));

    const auto pub = publication(prefix, 3, "T");
    const auto sub = subscription(prefix, 4, "T");
    inproc_inject_publication(target, peer, pub);
    inproc_inject_subscription(target, peer, sub);
    EXPECT_TRUE(knows_publication(*target, pub.endpoint_guid));
    EXPECT_TRUE(knows_subscription(*target, sub.endpoint_guid));
    EXPECT_TRUE(knows_participant(*target, prefix));

    filter->ignore_participant(handle_of_guid(rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT}));
    const auto later = publication(prefix, 5, "T");
    inproc_inject_publication(target, peer, later);
    EXPECT_FALSE(knows_publication(*target, later.endpoint_guid));

    for (const auto& inbox : {sinks.participant(), sinks.topic(), sinks.publication(), sinks.subscription()}) {
        EXPECT_EQ(inbox->size(), 0u);
    }
    target->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps
