// Start-up of a live runtime: port mapping, sockets, announced locators, the
// participant record, threads and their names; shutdown within its bound;
// start-ups that fail at every step leave no thread, socket or registration
// behind. Each test uses its own domain id; every runtime is shut down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dcps/runtime/inproc.hpp"
#include "dcps/runtime/layered_transport.hpp"
#include "dcps/runtime/runtime.hpp"
#include "runtime_test_support.hpp"
#include "transport/tcp/tcp_transport.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using rtps::Locator;
using rtps::LocatorKind;
using test::Clock;
using namespace std::chrono_literals;

// The defaults, without the environment of the machine running the tests.
RuntimeConfig quiet_config() { return RuntimeConfig{}; }

std::shared_ptr<DcpsRuntime> must_start(std::int32_t domain, std::uint8_t tag, RuntimeConfig config = quiet_config()) {
    if (!test::in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    auto rt = DcpsRuntime::start(domain, test::test_prefix(tag), std::move(config));
    if (!rt) ADD_FAILURE() << "start failed: " << rt.error();
    return rt ? *rt : nullptr;
}

int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

TEST(DomainPorts, WellKnownPortsAndTheValidRange) {
    struct Case {
        std::int32_t domain;
        std::optional<int> spdp;
    };
    for (const auto& c : std::vector<Case>{{0, 7400},
                                           {1, 7650},
                                           {-1, 7150},
                                           {-29, 150},
                                           {232, 65400},
                                           {-30, std::nullopt},
                                           {233, std::nullopt},
                                           {17179870, std::nullopt},
                                           {INT32_MIN, std::nullopt}}) {
        const auto p = domain_ports(c.domain);
        ASSERT_EQ(p.has_value(), c.spdp.has_value()) << c.domain;
        if (p) {
            EXPECT_EQ(p->spdp_multicast, *c.spdp) << c.domain;
        }
    }
    EXPECT_EQ(domain_ports(0)->metatraffic_unicast(0), 7410);
    EXPECT_EQ(domain_ports(0)->metatraffic_unicast(119), 7648);
    // Domain 232: indices 0 to 62 fit (65410 to 65534), 63 does not.
    EXPECT_EQ(domain_ports(232)->metatraffic_unicast(0), 65410);
    EXPECT_EQ(domain_ports(232)->metatraffic_unicast(62), 65534);
    EXPECT_EQ(domain_ports(232)->metatraffic_unicast(63), std::nullopt);
}

TEST(StartHelpers, LivelinessPulsePeriod) {
    RuntimeConfig c;
    EXPECT_EQ(liveliness_pulse_period(c), Duration::from_parts(33, 333'333'333));
    c.lease_duration = Duration::from_parts(1, 0);
    EXPECT_EQ(liveliness_pulse_period(c), Duration::from_parts(0, 333'333'333));
    c.lease_duration = Duration::from_parts(2, 500'000'000);
    EXPECT_EQ(liveliness_pulse_period(c), Duration::from_parts(0, 833'333'333));
    c.wlp_assert_period = Duration::from_millis(70);
    EXPECT_EQ(liveliness_pulse_period(c), Duration::from_millis(70));
}

TEST(StartHelpers, AnnouncedLocator) {
    const foundation::Ipv4Address none{};
    const foundation::Ipv4Address iface{10, 1, 2, 3};
    // IPv6 unspecified: ::1, same kind and port.
    auto v6 = announce_locator(Locator{LocatorKind::UdpV6, 5000, {}}, iface);
    EXPECT_EQ(v6.kind, LocatorKind::UdpV6);
    EXPECT_EQ(v6.port, 5000u);
    std::array<std::uint8_t, 16> loop6{};
    loop6[15] = 1;
    EXPECT_EQ(v6.address, loop6);
    // IPv4 unspecified with an interface: the interface, no probe.
    EXPECT_EQ(announce_locator(Locator::udpv4(0, 0, 0, 0, 7411), iface), Locator::udpv4(10, 1, 2, 3, 7411));
    EXPECT_EQ(announce_locator(Locator{LocatorKind::Tcpv4, 9, {}}, iface).ipv4(), iface);
    // Without one: the outbound address; the private namespace has no route
    // to 192.0.2.1, so the fallback 127.0.0.1.
    EXPECT_EQ(announce_locator(Locator::udpv4(0, 0, 0, 0, 7411), none), Locator::udpv4(127, 0, 0, 1, 7411));
    // A specified address, or another kind, is announced unchanged.
    EXPECT_EQ(announce_locator(Locator::udpv4(192, 168, 1, 9, 1), none), Locator::udpv4(192, 168, 1, 9, 1));
    const Locator shm{LocatorKind::Shm, 3, {}};
    EXPECT_EQ(announce_locator(shm, none), shm);
}

TEST(Start, SocketsRecordAndThreadsInStartOrder) {
    const std::int32_t domain = 40;
    RuntimeConfig config = quiet_config();
    config.user_data = {1, 2, 3};
    const auto baseline = test::thread_count();
    auto rt = must_start(domain, 1, config);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->thread_names(),
              (std::vector<std::string>{"kald-recv-spdp-mc", "kald-recv-meta", "kald-recv-user", "kald-tick-sched"}));
    EXPECT_EQ(test::thread_count(), baseline + 4);
    // The OS keeps 15 bytes of each name (each thread names itself as it starts).
    for (const std::string n : {"kald-recv-spdp-", "kald-recv-meta", "kald-recv-user", "kald-tick-sched"}) {
        EXPECT_TRUE(test::eventually(
            [&] {
                const auto os = test::os_thread_names();
                return std::find(os.begin(), os.end(), n) != os.end();
            },
            1s))
            << n;
    }

    EXPECT_EQ(rt->spdp_multicast->local_locator().port, 17400u);
    EXPECT_EQ(rt->metatraffic->local_locator().port, 17410u);
    // The multicast socket receives only its own group.
    EXPECT_EQ(int_option(rt->spdp_multicast->native_handle(), IPPROTO_IP, IP_MULTICAST_ALL), 0);
    EXPECT_EQ(rt->spdp_multicast->receive_timeout(), RECEIVE_TIMEOUT);
    EXPECT_EQ(rt->metatraffic->receive_timeout(), RECEIVE_TIMEOUT);

    const auto& p = rt->participant_data;
    EXPECT_EQ(p.participant_guid, (rtps::Guid{rt->guid_prefix, rtps::ENTITYID_PARTICIPANT}));
    EXPECT_EQ(p.vendor_id, rtps::VENDORID_KALDRIN);
    EXPECT_EQ(p.protocol_version, rtps::PROTOCOLVERSION_2_5);
    EXPECT_EQ(p.domain_id, 40u);
    EXPECT_EQ(p.default_unicast_locator, rt->user_locator);
    EXPECT_EQ(rt->user_locator.ipv4(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(rt->user_locator.port, rt->user_unicast->local_locator().port);
    EXPECT_EQ(p.metatraffic_unicast_locator, Locator::udpv4(127, 0, 0, 1, 17410));
    EXPECT_EQ(p.metatraffic_multicast_locator, Locator::udpv4(239, 255, 0, 1, 17400));
    EXPECT_FALSE(p.default_multicast_locator);
    EXPECT_EQ(p.lease_duration.seconds, 100);
    EXPECT_EQ(p.lease_duration.fraction, 0u);
    // SPDP and SEDP pairs, participant message pair, the four TypeLookup
    // endpoints (bits 12 to 15).
    EXPECT_EQ(p.builtin_endpoint_set, 0x0000FC3Fu);
    EXPECT_EQ(p.user_data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(p.identity_token);
    EXPECT_TRUE(inproc::is_registered(rt.get()));

    // A second participant of the domain takes the next metatraffic port.
    auto second = must_start(domain, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->metatraffic->local_locator().port, 17412u);
    EXPECT_EQ(inproc::peers(40, {239, 255, 0, 1}).size(), 2u);
    second->shutdown();
    rt->shutdown();
}

TEST(Start, RecordVariants) {
    RuntimeConfig config = quiet_config();
    config.secure_builtin_endpoints = true;
    config.lease_duration = Duration::from_parts(1ull << 40, 500'000'000);
    auto rt = must_start(41, 3, config);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->participant_data.builtin_endpoint_set, 0x0FFFFC3Fu);
    EXPECT_EQ(rt->participant_data.lease_duration.seconds, 0x7FFFFFFF);
    EXPECT_EQ(rt->participant_data.lease_duration.fraction, 0x80000000u);
    rt->shutdown();
}

TEST(Start, InterfaceIsBoundAnnouncedAndSendsMulticast) {
    RuntimeConfig config = quiet_config();
    config.interface = {127, 0, 0, 1};
    auto rt = must_start(42, 4, config);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->user_unicast->local_locator().ipv4(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(rt->metatraffic->local_locator().ipv4(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    // Multicast leaves from the configured interface.
    in_addr mc_if{};
    socklen_t len = sizeof mc_if;
    ASSERT_EQ(::getsockopt(rt->mc_tx->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &mc_if, &len), 0);
    EXPECT_EQ(ntohl(mc_if.s_addr), 0x7F000001u);
    rt->shutdown();
}

TEST(Start, UdpV6UserTransportAnnouncesLoopback) {
    RuntimeConfig config = quiet_config();
    config.user_transport = UserTransportKind::UdpV6;
    auto rt = must_start(43, 5, config);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->user_locator.kind, LocatorKind::UdpV6);
    std::array<std::uint8_t, 16> loop6{};
    loop6[15] = 1;
    EXPECT_EQ(rt->user_locator.address, loop6);
    EXPECT_NE(rt->user_locator.port, 0u);
    rt->shutdown();
}

// A TCP user transport adds its accept thread after the user receive thread;
// shutdown still ends every thread within the bound.
TEST(Start, TcpUserTransport) {
    const auto baseline = test::thread_count();
    for (const auto kind : {UserTransportKind::TcpV4, UserTransportKind::TcpV6}) {
        RuntimeConfig config = quiet_config();
        config.user_transport = kind;
        auto rt = must_start(49, 13, config);
        ASSERT_TRUE(rt);
        EXPECT_EQ(rt->thread_names(), (std::vector<std::string>{"kald-recv-spdp-mc", "kald-recv-meta", "kald-recv-user",
                                                                "kald-tcp-accept", "kald-tick-sched"}));
        if (kind == UserTransportKind::TcpV4) {
            EXPECT_EQ(rt->user_locator.kind, LocatorKind::Tcpv4);
            EXPECT_EQ(rt->user_locator.ipv4(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
        } else {
            EXPECT_EQ(rt->user_locator.kind, LocatorKind::Tcpv6);
            EXPECT_EQ(rt->user_locator.address[15], 1);
        }
        EXPECT_EQ(rt->participant_data.default_unicast_locator, rt->user_locator);
        const auto t0 = Clock::now();
        rt->shutdown();
        EXPECT_LT(Clock::now() - t0, 1600ms);
        EXPECT_EQ(test::thread_count(), baseline);
    }
}

// A configuration that lists user transport kinds gets a layered transport
// over one transport per kind, in list order (one kind included); every TCP
// leg has its accept thread; the announced locator is the first leg's.
// Shutdown ends the legs' receive threads too, within the same bound.
TEST(Start, LayeredUserTransport) {
    using K = UserTransportKind;
    struct Case {
        std::vector<K> kinds;
        std::vector<LocatorKind> legs;
        std::size_t accept_threads;
    };
    const std::vector<Case> cases = {
        {{K::UdpV4, K::TcpV4}, {LocatorKind::UdpV4, LocatorKind::Tcpv4}, 1},
        {{K::TcpV4, K::UdpV6, K::TcpV6}, {LocatorKind::Tcpv4, LocatorKind::UdpV6, LocatorKind::Tcpv6}, 2},
        {{K::TcpV6}, {LocatorKind::Tcpv6}, 1},
    };
    const auto baseline = test::thread_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legs.size());
        RuntimeConfig config = quiet_config();
        config.user_transports = c.kinds;
        config.user_transport = UserTransportKind::UdpV6;  // not consulted with a list
        auto rt = must_start(170, 14, config);
        ASSERT_TRUE(rt);
        ASSERT_TRUE(rt->layered_user);
        EXPECT_EQ(rt->user_unicast, std::static_pointer_cast<transport::Transport>(rt->layered_user));
        std::vector<LocatorKind> legs;
        for (const auto& leg : rt->layered_user->legs()) legs.push_back(leg.kind);
        EXPECT_EQ(legs, c.legs);
        EXPECT_EQ(rt->user_locator, announce_locator(rt->layered_user->legs()[0].transport->local_locator(), {}));
        EXPECT_EQ(rt->participant_data.default_unicast_locator, rt->user_locator);

        std::vector<std::string> names = {"kald-recv-spdp-mc", "kald-recv-meta", "kald-recv-user"};
        names.insert(names.end(), c.accept_threads, "kald-tcp-accept");
        names.push_back("kald-tick-sched");
        EXPECT_EQ(rt->thread_names(), names);
        std::vector<std::string> leg_threads;
        for (std::size_t n = 1; n <= c.legs.size(); ++n)
            leg_threads.push_back("kald-layered-recv-" + std::to_string(n));
        EXPECT_EQ(rt->layered_user->receive_thread_names(), leg_threads);
        EXPECT_EQ(test::thread_count(), baseline + names.size() + c.legs.size());

        // Every TCP listener is served: a peer's handshake is answered (a send
        // succeeds only after it).
        for (const auto& leg : rt->layered_user->legs()) {
            if (leg.kind != LocatorKind::Tcpv4 && leg.kind != LocatorKind::Tcpv6) continue;
            const auto client = leg.kind == LocatorKind::Tcpv4 ? transport::TcpTransport::bind_v4({127, 0, 0, 1}, 0)
                                                               : transport::TcpTransport::bind_v6({}, 0);
            ASSERT_TRUE(client);
            EXPECT_TRUE(
                (*client)->send(announce_locator(leg.transport->local_locator(), {}), std::vector<std::uint8_t>{1}))
                << static_cast<int>(leg.kind);
        }

        const auto t0 = Clock::now();
        rt->shutdown();
        EXPECT_LT(Clock::now() - t0, 1600ms);
        // Every thread ended, the legs' receive threads included, while the
        // runtime (and its transport) is still held.
        EXPECT_EQ(test::thread_count(), baseline);
        EXPECT_TRUE(rt->layered_user->receive_thread_names().empty());
    }
}

// A layered start that fails after its transport was made leaves no thread
// behind, the legs' receive threads included.
TEST(FailedStart, LayeredTransportStopped) {
    ASSERT_TRUE(test::in_private_network()) << "run through scripts/netns-run";
    const auto baseline = test::thread_count();
    RuntimeConfig config = quiet_config();
    config.user_transports = {UserTransportKind::UdpV4, UserTransportKind::TcpV4};
    testing::fail_thread_spawn("kald-tcp-accept");
    auto rt = DcpsRuntime::start(171, test::test_prefix(15), config);
    testing::clear_thread_spawn_failure();
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error(), DdsError::precondition_not_met("spawn kald-tcp-accept thread"));
    EXPECT_EQ(test::thread_count(), baseline);
}

TEST(Start, TickThreadVariants) {
    RuntimeConfig fixed = quiet_config();
    fixed.scheduler_tick = false;
    auto a = must_start(44, 6, fixed);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->thread_names().back(), "kald-tick");
    EXPECT_FALSE(a->scheduler_handle.lock_ignoring_poison()->has_value());
    a->shutdown();

    RuntimeConfig none = quiet_config();
    none.no_tick_thread = true;
    auto b = must_start(44, 7, none);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->thread_names(), (std::vector<std::string>{"kald-recv-spdp-mc", "kald-recv-meta", "kald-recv-user"}));
    b->shutdown();
}

// Shutdown sets the stop flag, ends the scheduler at once and joins every
// thread; the receive threads notice within their 1 s receive timeout.
TEST(Shutdown, EveryThreadJoinedWithinTheBound) {
    const auto baseline = test::thread_count();
    auto rt = must_start(45, 8);
    ASSERT_TRUE(rt);
    std::this_thread::sleep_for(100ms);
    const auto t0 = Clock::now();
    rt->shutdown();
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 1600ms);
    EXPECT_EQ(test::thread_count(), baseline);
    EXPECT_TRUE(rt->thread_names().empty());
    // A second shutdown finds nothing left to do.
    const auto t1 = Clock::now();
    rt->shutdown();
    EXPECT_LT(Clock::now() - t1, 50ms);
    // Dropping the last reference runs shutdown again, harmlessly.
    rt.reset();
    EXPECT_EQ(test::thread_count(), baseline);
}

// Every way a start-up can fail leaves nothing running and nothing
// registered, and releases what it bound: the next start in the same domain
// gets the first metatraffic port.
TEST(FailedStart, LeavesNoThreadNoRegistrationNoSocket) {
    ASSERT_TRUE(test::in_private_network()) << "run through scripts/netns-run";
    const std::int32_t domain = 46;
    const foundation::Ipv4Address group{239, 255, 0, 1};
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::int32_t domain;
        DdsError error;
    };
    std::optional<test::RawUdp> squatter;
    const std::vector<Case> cases = {
        {"domain too large", [] {}, 233, DdsError::bad_parameter("domain_id too large for SPDP port mapping")},
        {"domain too small", [] {}, -30, DdsError::bad_parameter("domain_id too large for SPDP port mapping")},
        {"spdp port taken", [&] { squatter.emplace(domain_ports(domain)->spdp_multicast, false); }, domain,
         DdsError::transport_error("spdp multicast bind")},
        {"spdp-mc thread", [] { testing::fail_thread_spawn("kald-recv-spdp-mc"); }, domain,
         DdsError::precondition_not_met("spawn kald-recv-spdp-mc thread")},
        {"meta thread", [] { testing::fail_thread_spawn("kald-recv-meta"); }, domain,
         DdsError::precondition_not_met("spawn kald-recv-meta thread")},
        {"user thread", [] { testing::fail_thread_spawn("kald-recv-user"); }, domain,
         DdsError::precondition_not_met("spawn kald-recv-user thread")},
        {"tick thread", [] { testing::fail_thread_spawn("kald-tick-sched"); }, domain,
         DdsError::precondition_not_met("spawn kald-tick-sched thread")},
    };
    const auto baseline = test::thread_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto rt = DcpsRuntime::start(c.domain, test::test_prefix(9), quiet_config());
        testing::clear_thread_spawn_failure();
        squatter.reset();
        ASSERT_FALSE(rt);
        EXPECT_EQ(rt.error(), c.error);
        EXPECT_EQ(test::thread_count(), baseline);
        EXPECT_TRUE(inproc::peers(static_cast<std::uint32_t>(domain), group).empty());
        auto again = must_start(domain, 10);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->metatraffic->local_locator().port, *domain_ports(domain)->metatraffic_unicast(0));
        again->shutdown();
    }
    EXPECT_EQ(test::thread_count(), baseline);
}

TEST(Facade, HooksStartEmptyAndTheLastAttachedStays) {
    auto rt = must_start(47, 11);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->ignore_filter_snapshot(), nullptr);
    EXPECT_EQ(rt->security_builtin_snapshot(), nullptr);
    EXPECT_EQ(rt->shm_locator(rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey}), std::nullopt);
    auto first = std::make_shared<IgnoreFilter>();
    auto second = std::make_shared<IgnoreFilter>();
    rt->attach_ignore_filter(first);
    rt->attach_ignore_filter(second);
    EXPECT_EQ(rt->ignore_filter_snapshot(), second);
    rt->shutdown();
}

TEST(Facade, WaitMatchEvent) {
    auto rt = must_start(48, 12);
    ASSERT_TRUE(rt);
    auto t0 = Clock::now();
    EXPECT_FALSE(rt->wait_match_event(Duration::from_millis(100)));
    EXPECT_GE(Clock::now() - t0, 95ms);
    EXPECT_LT(Clock::now() - t0, 400ms);

    std::thread matcher([&] {
        std::this_thread::sleep_for(50ms);
        rt->match_event->broadcast();
    });
    t0 = Clock::now();
    EXPECT_TRUE(rt->wait_match_event(Duration::from_parts(5, 0)));
    EXPECT_LT(Clock::now() - t0, 1s);
    matcher.join();
    // A broadcast before the wait began is not remembered.
    EXPECT_FALSE(rt->wait_match_event(Duration::zero()));
    rt->shutdown();
}

TEST(Facade, UnicastTargetsOfParticipants) {
    auto with = [](std::optional<Locator> meta, std::optional<Locator> def) {
        discovery::DiscoveredParticipant p;
        p.data.metatraffic_unicast_locator = meta;
        p.data.default_unicast_locator = def;
        return p;
    };
    const Locator a = Locator::udpv4(127, 0, 0, 1, 7410);
    const Locator b = Locator::udpv4(127, 0, 0, 1, 7411);
    const Locator invalid = Locator::invalid();
    const Locator reserved{LocatorKind::Reserved, 1, {}};
    const std::vector<discovery::DiscoveredParticipant> ps = {
        with(a, b),             // metatraffic wins
        with(std::nullopt, b),  // default when no metatraffic
        with(invalid, b),       // an unusable metatraffic locator skips the participant
        with(std::nullopt, reserved),
        with(std::nullopt, std::nullopt),
    };
    EXPECT_EQ(wlp_unicast_targets(ps), (std::vector<Locator>{a, b}));
    EXPECT_TRUE(wlp_unicast_targets({}).empty());
    for (auto k : {LocatorKind::UdpV4, LocatorKind::UdpV6, LocatorKind::Tcpv4, LocatorKind::Tcpv6, LocatorKind::Shm,
                   LocatorKind::Uds, LocatorKind::Tsn}) {
        EXPECT_TRUE(is_known_locator_kind(k));
    }
    for (auto k : {LocatorKind::Invalid, LocatorKind::Reserved, static_cast<LocatorKind>(3)}) {
        EXPECT_FALSE(is_known_locator_kind(k));
    }
}

}  // namespace
}  // namespace kaldrin::dcps
