// What discovery feeds to the participant's built-in topic readers through
// the attached sinks, and what the ignore filter keeps out.
#include <gtest/gtest.h>

#include <mutex>

#include "dcps/runtime/builtin_sinks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

class RecordingSinks final : public BuiltinSinks {
public:
    DdsResult<void> push_participant(const builtin_topics::ParticipantBuiltinTopicData& s) override {
        participants_.lock_ignoring_poison()->push_back(s);
        return log("participant");
    }
    DdsResult<void> push_topic(const builtin_topics::TopicBuiltinTopicData& s) override {
        return log("topic " + s.name);
    }
    DdsResult<void> push_publication(const builtin_topics::PublicationBuiltinTopicData& s) override {
        return log("publication " + s.topic_name);
    }
    DdsResult<void> push_subscription(const builtin_topics::SubscriptionBuiltinTopicData& s) override {
        return log("subscription " + s.topic_name);
    }
    std::vector<std::string> pushes() { return *log_.lock_ignoring_poison(); }
    std::vector<builtin_topics::ParticipantBuiltinTopicData> participants() {
        return *participants_.lock_ignoring_poison();
    }

private:
    DdsResult<void> log(std::string what) {
        log_.lock_ignoring_poison()->push_back(std::move(what));
        // A failing push changes nothing for discovery.
        return std::unexpected(DdsError::precondition_not_met("builtin sink mutex poisoned"));
    }
    foundation::Guarded<std::vector<std::string>> log_;
    foundation::Guarded<std::vector<builtin_topics::ParticipantBuiltinTopicData>> participants_;
};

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

TEST(BuiltinFeed, SinksStartDetachedAndTheLastAttachedStays) {
    auto rt = must_start(80, 60);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->builtin_sinks_snapshot(), nullptr);
    auto first = std::make_shared<RecordingSinks>();
    auto second = std::make_shared<RecordingSinks>();
    rt->attach_builtin_sinks(first);
    rt->attach_builtin_sinks(second);
    EXPECT_EQ(rt->builtin_sinks_snapshot(), second);

    // Discovery before and after: only the attached sinks are fed.
    test::CraftedPeer peer(61);
    peer.socket.send_to(LOCALHOST, *domain_ports(80)->metatraffic_unicast(0), peer.announcement());
    ASSERT_TRUE(test::eventually([&] { return second->pushes().size() == 1; }, 1s));
    EXPECT_TRUE(first->pushes().empty());
    rt->shutdown();
}

TEST(BuiltinFeed, ParticipantSamplesPerAnnouncementUnlessIgnored) {
    const std::int32_t domain = 81;
    auto rt = must_start(domain, 62);
    ASSERT_TRUE(rt);
    auto sinks = std::make_shared<RecordingSinks>();
    auto filter = std::make_shared<IgnoreFilter>();
    rt->attach_builtin_sinks(sinks);
    rt->attach_ignore_filter(filter);
    const auto meta = *domain_ports(domain)->metatraffic_unicast(0);

    test::CraftedPeer peer(63);
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    ASSERT_TRUE(test::eventually([&] { return sinks->participants().size() == 2; }, 1s));
    const auto sample = sinks->participants().front();
    EXPECT_EQ(sample.key, (rtps::Guid{peer.prefix, rtps::ENTITYID_PARTICIPANT}));

    filter->ignore_participant(sample.instance_handle());
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sinks->participants().size(), 2u);
    // Ignored, yet still discovered and refreshed.
    EXPECT_EQ(rt->discovered_participants().size(), 1u);
    rt->shutdown();
}

TEST(BuiltinFeed, EndpointAndTopicSamplesPastTheIgnoreFilter) {
    const std::int32_t domain = 82;
    auto rt = must_start(domain, 64);
    ASSERT_TRUE(rt);
    auto sinks = std::make_shared<RecordingSinks>();
    auto filter = std::make_shared<IgnoreFilter>();
    rt->attach_builtin_sinks(sinks);
    rt->attach_ignore_filter(filter);
    const auto meta = *domain_ports(domain)->metatraffic_unicast(0);
    test::CraftedPeer peer(65);
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    ASSERT_TRUE(test::eventually([&] { return sinks->pushes().size() == 1; }, 1s));

    const auto expect_pushes = [&](std::vector<std::string> want) {
        want.insert(want.begin(), "participant");
        EXPECT_TRUE(test::eventually([&] { return sinks->pushes() == want; }, 1s));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sinks->pushes(), want);
    };

    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Square", 1, 1));
    expect_pushes({"publication Square", "topic Square"});

    filter->ignore_topic(handle_of_guid(builtin_topics::topic_key("Circle", "ShapeType")));
    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Circle", 2, 2));
    expect_pushes({"publication Square", "topic Square", "publication Circle"});

    filter->ignore_publication(
        handle_of_guid(rtps::Guid{peer.prefix, rtps::EntityId{{0, 0, 3}, rtps::EntityKind::UserWriterWithKey}}));
    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Triangle", 3, 3));
    std::this_thread::sleep_for(100ms);
    filter->ignore_participant(handle_of_guid(rtps::Guid{peer.prefix, rtps::ENTITYID_PARTICIPANT}));
    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Pentagon", 4, 4));
    std::this_thread::sleep_for(100ms);
    expect_pushes({"publication Square", "topic Square", "publication Circle"});
    // Every record reached the discovery cache all the same.
    EXPECT_EQ((*rt->sedp->lock())->cache().publications().size(), 4u);
    rt->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps
