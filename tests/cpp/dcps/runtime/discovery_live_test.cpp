// A live runtime discovering and forgetting peers over real sockets in the
// private network namespace: the SPDP schedule, the immediate answer to a new
// participant, disposals, leases of a peer that dies, two runtimes finding
// each other over multicast and over unicast peers only, and metatraffic sent
// to the announced metatraffic multicast locator. Remote peers are raw UDP
// sockets sending crafted datagrams, or runtimes in child processes (a peer
// that must die). Each test has its own domain id.
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "dcps/runtime/runtime.hpp"
#include "rtps/wire/datagram.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using rtps::Locator;
using test::Clock;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};
constexpr foundation::Ipv4Address GROUP{239, 255, 0, 1};

std::shared_ptr<DcpsRuntime> must_start(std::int32_t domain, const rtps::GuidPrefix& prefix, RuntimeConfig config) {
    if (!test::in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    auto rt = DcpsRuntime::start(domain, prefix, std::move(config));
    if (!rt) ADD_FAILURE() << "start failed: " << rt.error();
    return rt ? *rt : nullptr;
}

std::uint16_t meta_port(std::int32_t domain, std::uint32_t index) {
    return *domain_ports(domain)->metatraffic_unicast(index);
}

bool knows(const DcpsRuntime& rt, const rtps::GuidPrefix& p) {
    const auto ps = rt.discovered_participants();
    return std::any_of(ps.begin(), ps.end(), [&](const auto& d) { return d.prefix() == p; });
}

// The SPDP announcement (the DATA of the SPDP writer) a datagram carries, if
// any: the header prefix of its sender.
std::optional<rtps::GuidPrefix> spdp_sender(std::span<const std::uint8_t> bytes) {
    const auto parsed = rtps::decode_datagram(bytes);
    if (!parsed) return std::nullopt;
    for (const auto& sub : parsed->submessages) {
        const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
        if (data && data->writer_id == rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER && data->serialized_payload) {
            return parsed->guid_prefix;
        }
    }
    return std::nullopt;
}

std::vector<test::RawUdp::Received> spdp_from(const std::vector<test::RawUdp::Received>& all,
                                              const rtps::GuidPrefix& sender) {
    std::vector<test::RawUdp::Received> out;
    for (const auto& r : all) {
        if (spdp_sender(r.bytes) == sender) out.push_back(r);
    }
    return out;
}

// Alone, a runtime announces at the initial pace until it has made the
// initial count of announcements, then at the regular period; each goes to
// the SPDP multicast group.
TEST(SpdpSchedule, FastAnnouncementsThenThePeriod) {
    const std::int32_t domain = 60;
    test::RawUdp listener(domain_ports(domain)->spdp_multicast, true);
    listener.join(GROUP);
    RuntimeConfig config;
    config.initial_announce_count = 4;
    config.initial_announce_period = Duration::from_millis(100);
    config.spdp_announce_period = Duration::from_millis(700);
    const auto prefix = test::test_prefix(20);
    const auto t0 = Clock::now();
    auto rt = must_start(domain, prefix, config);
    ASSERT_TRUE(rt);
    const auto got = spdp_from(listener.collect(2000ms), prefix);
    rt->shutdown();
    ASSERT_GE(got.size(), 6u);
    EXPECT_LT(got[0].at - t0, 150ms) << "the first tick announces at once";
    auto gap = [&](std::size_t i) { return got[i + 1].at - got[i].at; };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GT(gap(i), 80ms) << i;
        EXPECT_LT(gap(i), 170ms) << i;
    }
    for (std::size_t i = 3; i + 1 < got.size(); ++i) {
        EXPECT_GT(gap(i), 650ms) << i;
        EXPECT_LT(gap(i), 800ms) << i;
    }
    EXPECT_EQ(rt->spdp_announcements_sent.load(), got.size());
}

// A participant seen for the first time gets our announcement at once, at
// its metatraffic locator. While it has not answered our SEDP endpoints (it
// may not know us: it may be announcing because it knows nobody yet, and our
// answer may have been lost), its later announcements are answered too, but
// never sooner than the initial announce period after the previous answer
// and five times in all; once it answers, they are not.
TEST(SpdpHandling, NewParticipantIsAnsweredAtOnce) {
    const std::int32_t domain = 61;
    RuntimeConfig config;
    config.initial_announce_count = 1;
    config.initial_announce_period = Duration::from_millis(300);
    config.spdp_announce_period = Duration::from_parts(30, 0);
    auto rt = must_start(domain, test::test_prefix(21), config);
    ASSERT_TRUE(rt);
    std::this_thread::sleep_for(100ms);  // past the first periodic announcement
    test::CraftedPeer peer(22);
    const auto sent_at = Clock::now();
    peer.socket.send_to(LOCALHOST, meta_port(domain, 0), peer.announcement());
    auto answers = spdp_from(peer.socket.collect(100ms), rt->guid_prefix);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_LT(answers[0].at - sent_at, 100ms);
    EXPECT_TRUE(knows(*rt, peer.prefix));

    // Announcing again at once: too soon after our answer.
    peer.socket.send_to(LOCALHOST, meta_port(domain, 0), peer.announcement());
    EXPECT_TRUE(spdp_from(peer.socket.collect(100ms), rt->guid_prefix).empty());
    // Every 450 ms: answered until five answers went to it, then no more.
    std::vector<std::size_t> answered;
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(350ms);
        peer.socket.send_to(LOCALHOST, meta_port(domain, 0), peer.announcement());
        answered.push_back(spdp_from(peer.socket.collect(100ms), rt->guid_prefix).size());
    }
    EXPECT_EQ(answered, (std::vector<std::size_t>{1, 1, 1, 1, 0, 0}));
    // Our own announcement, looped back, changes nothing.
    EXPECT_EQ(rt->discovered_participants().size(), 1u);

    // A participant that answered our SEDP endpoints knows us: its later
    // announcements are not answered.
    test::CraftedPeer answering(23);
    answering.socket.send_to(LOCALHOST, meta_port(domain, 0), answering.announcement());
    EXPECT_EQ(spdp_from(answering.socket.collect(100ms), rt->guid_prefix).size(), 1u);
    answering.socket.send_to(LOCALHOST, meta_port(domain, 0), answering.sedp_acknowledgement());
    std::this_thread::sleep_for(400ms);
    answering.socket.send_to(LOCALHOST, meta_port(domain, 0), answering.announcement());
    EXPECT_TRUE(spdp_from(answering.socket.collect(150ms), rt->guid_prefix).empty());
    rt->shutdown();
}

// A participant that never answered our SEDP endpoints is announced to
// when it is discovered and then only with every sixth periodic
// announcement; once it answers, it is a target of every one. A participant
// that announces its disposal leaves the cache and is no longer announced
// to.
TEST(SpdpHandling, DisposalIsHonoured) {
    const std::int32_t domain = 62;
    RuntimeConfig config;
    config.initial_announce_count = 0;
    config.spdp_announce_period = Duration::from_millis(100);
    auto rt = must_start(domain, test::test_prefix(23), config);
    ASSERT_TRUE(rt);
    test::CraftedPeer peer(24);
    peer.socket.send_to(LOCALHOST, meta_port(domain, 0), peer.announcement());
    ASSERT_TRUE(test::eventually([&] { return knows(*rt, peer.prefix); }, 1s));
    (void)peer.socket.collect(50ms);  // the answer to its discovery
    // About twelve periodic announcements: about two of them reach it.
    const auto to_silent = spdp_from(peer.socket.collect(1200ms), rt->guid_prefix).size();
    EXPECT_GE(to_silent, 1u);
    EXPECT_LE(to_silent, 3u);
    // A target of every periodic announcement once it answers.
    peer.socket.send_to(LOCALHOST, meta_port(domain, 0), peer.sedp_acknowledgement());
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(spdp_from(peer.socket.collect(450ms), rt->guid_prefix).size(), 3u);

    // A disposal naming another participant is not honoured.
    test::CraftedPeer other(25);
    auto forged = other.disposal();
    std::copy(peer.prefix.bytes.begin(), peer.prefix.bytes.end(), forged.begin() + 8);  // header: peer's prefix
    peer.socket.send_to(LOCALHOST, meta_port(domain, 0), forged);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(knows(*rt, peer.prefix));

    peer.socket.send_to(LOCALHOST, meta_port(domain, 0), peer.disposal());
    ASSERT_TRUE(test::eventually([&] { return !knows(*rt, peer.prefix); }, 1s));
    std::this_thread::sleep_for(120ms);  // an announcement already on its way
    (void)peer.socket.collect(10ms);
    EXPECT_TRUE(spdp_from(peer.socket.collect(450ms), rt->guid_prefix).empty());
    // Announcing again discovers it afresh, with the immediate answer.
    peer.socket.send_to(LOCALHOST, meta_port(domain, 0), peer.announcement());
    EXPECT_TRUE(test::eventually([&] { return knows(*rt, peer.prefix); }, 1s));
    rt->shutdown();
}

// Two runtimes (one here, one in a child process) discover each other over
// the SPDP multicast group.
TEST(Discovery, TwoRuntimesOverMulticast) {
    const std::int32_t domain = 64;
    auto rt = must_start(domain, test::test_prefix(26), RuntimeConfig{});
    ASSERT_TRUE(rt);
    test::ChildPeer child({"--domain", std::to_string(domain), "--seconds", "10"});
    const auto ready = child.wait_for("ready ", 5s);
    ASSERT_TRUE(ready);
    const auto child_prefix = *test::prefix_from_hex(ready->substr(6, 24));
    EXPECT_TRUE(test::eventually([&] { return knows(*rt, child_prefix); }, 3s));
    EXPECT_TRUE(child.wait_for("discovered " + test::prefix_hex(rt->guid_prefix), 3s));
    rt->shutdown();
}

// On different SPDP multicast groups two runtimes never hear each other's
// multicast (each socket receives only its own group); with unicast initial
// peers they discover each other all the same.
TEST(Discovery, TwoRuntimesOverUnicastPeersOnly) {
    for (const bool with_peers : {false, true}) {
        SCOPED_TRACE(with_peers ? "unicast peers" : "no peers");
        const std::int32_t domain = with_peers ? 65 : 66;
        RuntimeConfig config;
        config.spdp_multicast_group = {239, 255, 0, 2};
        if (with_peers) {
            for (std::uint32_t i = 0; i < 3; ++i)
                config.initial_peers.push_back(Locator::udpv4(127, 0, 0, 1, meta_port(domain, i)));
        }
        auto rt = must_start(domain, test::test_prefix(27), config);
        ASSERT_TRUE(rt);
        std::vector<std::pair<std::string, std::string>> env{{"KALDRIN_SPDP_MC_GROUP", "239.255.0.3"}};
        if (with_peers) env.emplace_back("KALDRIN_PEERS", "127.0.0.1");
        test::ChildPeer child({"--domain", std::to_string(domain), "--seconds", "10"}, env);
        const auto ready = child.wait_for("ready ", 5s);
        ASSERT_TRUE(ready);
        const auto child_prefix = *test::prefix_from_hex(ready->substr(6, 24));
        if (with_peers) {
            EXPECT_TRUE(test::eventually([&] { return knows(*rt, child_prefix); }, 3s));
            EXPECT_TRUE(child.wait_for("discovered " + test::prefix_hex(rt->guid_prefix), 3s));
        } else {
            EXPECT_FALSE(test::eventually([&] { return knows(*rt, child_prefix); }, 1500ms));
            EXPECT_FALSE(child.wait_for("discovered ", 100ms));
        }
        rt->shutdown();
    }
}

// A peer that dies is forgotten once its announced lease has passed, and
// from then on is no longer announced to.
TEST(LeaseExpiry, KilledPeerIsForgottenAfterItsLease) {
    const std::int32_t domain = 63;
    RuntimeConfig config;
    config.spdp_announce_period = Duration::from_millis(150);
    auto rt = must_start(domain, test::test_prefix(28), config);
    ASSERT_TRUE(rt);
    test::ChildPeer child({"--domain", std::to_string(domain), "--lease-ms", "1200", "--spdp-period-ms", "200"});
    const auto ready = child.wait_for("ready ", 5s);
    ASSERT_TRUE(ready);
    const auto child_prefix = *test::prefix_from_hex(ready->substr(6, 24));
    const auto child_meta_port = static_cast<std::uint16_t>(std::stoi(ready->substr(31)));
    ASSERT_TRUE(test::eventually([&] { return knows(*rt, child_prefix); }, 3s));
    // Still known well past its announcement period: the lease is refreshed.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(knows(*rt, child_prefix));

    child.kill(SIGKILL);
    child.wait();
    const auto killed_at = Clock::now();
    // Its last announcement came at most 200 ms before: it lives on until
    // its 1.2 s lease ends, then it is forgotten by the next tick.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(knows(*rt, child_prefix));
    ASSERT_TRUE(test::eventually([&] { return !knows(*rt, child_prefix); }, 2s));
    const auto forgotten_after = Clock::now() - killed_at;
    EXPECT_GT(forgotten_after, 900ms);
    EXPECT_LT(forgotten_after, 1700ms);

    // No longer a target: nothing arrives at its metatraffic port.
    test::RawUdp ghost(child_meta_port);
    EXPECT_TRUE(spdp_from(ghost.collect(500ms), rt->guid_prefix).empty());
    rt->shutdown();
}

// Peers send SEDP traffic to the metatraffic multicast locator we announce
// (the SPDP group and port): it is handled as if it had arrived on the
// metatraffic socket.
TEST(Metatraffic, SedpSentToTheMulticastLocatorIsHandled) {
    const std::int32_t domain = 67;
    auto rt = must_start(domain, test::test_prefix(29), RuntimeConfig{});
    ASSERT_TRUE(rt);
    test::CraftedPeer peer(30);
    peer.socket.send_to(LOCALHOST, meta_port(domain, 0), peer.announcement());
    ASSERT_TRUE(test::eventually([&] { return knows(*rt, peer.prefix); }, 1s));

    peer.socket.send_to(GROUP, domain_ports(domain)->spdp_multicast, peer.sedp_publication("Square"));
    const auto known_publications = [&] {
        auto sedp = rt->sedp->lock();
        return sedp ? (*sedp)->cache().publications().size() : 0u;
    };
    EXPECT_TRUE(test::eventually([&] { return known_publications() == 1; }, 1s));
    rt->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps
