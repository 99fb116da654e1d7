/*
 * Tests of how the runtime configuration reads environment variables. Each test builds its
 * environment as a map turned into an `EnvLookup`, so nothing touches the process environment
 * except the last test. `from_env` reads a fixed sequence of variables and keeps the default for
 * any value it cannot parse. `resolve_user_transport` and `expand_initial_peers` each take their
 * own lookup and read their variables only when called. The cases pin down the exact text each
 * parser accepts: signs, leading zeros, white space, case, integer width and the UDP port range
 * for peers.
 */
#include "dcps/runtime_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using kaldrin::dcps::RuntimeConfig;
using kaldrin::dcps::UserTransportKind;
using kaldrin::foundation::Duration;
using kaldrin::foundation::EnvLookup;
using kaldrin::foundation::Ipv4Address;
using kaldrin::rtps::Locator;

using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) {
    // The map is moved into the lambda, so the lookup outlives the caller's map; a name missing
    // from it reads as unset (nullopt), which differs from a name set to the empty string.
    return [env = std::move(env)](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

RuntimeConfig config_with(const char* name, const std::string& value) {
    // A single variable set, everything else unset, so any difference from the defaults comes from
    // that one variable.
    return RuntimeConfig::from_env(lookup({{name, value}}));
}

// Every setting of two records is equal (the sinks: both present, both of
// the same kind).
void expect_same_settings(const RuntimeConfig& a, const RuntimeConfig& b) {
    EXPECT_EQ(a.initial_peers, b.initial_peers);
    EXPECT_EQ(a.user_transports, b.user_transports);
    EXPECT_EQ(a.user_data, b.user_data);
    // ASSERT in a void helper returns early, so a null sink ends the comparison before the
    // dereference on the next lines.
    ASSERT_NE(a.sink, nullptr);
    ASSERT_NE(b.sink, nullptr);
    // Sinks are compared only by dynamic type, since two separately built sinks cannot be equal
    // objects.
    EXPECT_EQ(typeid(*a.sink), typeid(*b.sink));
    EXPECT_EQ(a.data_representation_offer, b.data_representation_offer);
    EXPECT_EQ(a.tick_period, b.tick_period);
    EXPECT_EQ(a.spdp_announce_period, b.spdp_announce_period);
    EXPECT_EQ(a.initial_announce_period, b.initial_announce_period);
    EXPECT_EQ(a.wlp_assert_period, b.wlp_assert_period);
    EXPECT_EQ(a.lease_duration, b.lease_duration);
    EXPECT_EQ(a.max_sample_bytes, b.max_sample_bytes);
    EXPECT_EQ(a.extra_user_recv_sockets, b.extra_user_recv_sockets);
    EXPECT_EQ(a.initial_announce_count, b.initial_announce_count);
    EXPECT_EQ(a.spdp_multicast_group, b.spdp_multicast_group);
    EXPECT_EQ(a.interface, b.interface);
    EXPECT_EQ(a.multicast, b.multicast);
    EXPECT_EQ(a.secure_builtin_endpoints, b.secure_builtin_endpoints);
    EXPECT_EQ(a.secure_spdp, b.secure_spdp);
    EXPECT_EQ(a.negotiate_all_offered, b.negotiate_all_offered);
    EXPECT_EQ(a.no_tick_thread, b.no_tick_thread);
    EXPECT_EQ(a.scheduler_tick, b.scheduler_tick);
    EXPECT_EQ(a.user_transport, b.user_transport);
}

TEST(RuntimeConfig, DefaultsWithNothingSet) {
    // An empty environment must give exactly the defaults listed below.
    const RuntimeConfig c = RuntimeConfig::from_env(lookup({}));
    EXPECT_TRUE(c.initial_peers.empty());
    EXPECT_TRUE(c.user_transports.empty());
    EXPECT_TRUE(c.user_data.empty());
    ASSERT_NE(c.sink, nullptr);
    EXPECT_EQ(c.data_representation_offer, (std::vector<std::int16_t>{2}));
    EXPECT_EQ(c.tick_period, Duration::from_millis(5));
    EXPECT_EQ(c.spdp_announce_period, Duration::from_parts(5, 0));
    EXPECT_EQ(c.initial_announce_period, Duration::from_millis(200));
    EXPECT_EQ(c.wlp_assert_period, Duration::zero());
    EXPECT_EQ(c.lease_duration, Duration::from_parts(100, 0));
    EXPECT_EQ(c.max_sample_bytes, 16777216u);
    EXPECT_EQ(c.extra_user_recv_sockets, 0u);
    EXPECT_EQ(c.initial_announce_count, 10u);
    EXPECT_EQ(c.spdp_multicast_group, (Ipv4Address{239, 255, 0, 1}));
    EXPECT_EQ(c.interface, (Ipv4Address{0, 0, 0, 0}));
    EXPECT_TRUE(c.multicast);
    EXPECT_FALSE(c.secure_builtin_endpoints);
    EXPECT_FALSE(c.secure_spdp);
    EXPECT_TRUE(c.negotiate_all_offered);
    EXPECT_FALSE(c.no_tick_thread);
    EXPECT_TRUE(c.scheduler_tick);
    EXPECT_FALSE(c.user_transport.has_value());
    // The default sink is a `NullSink`, not merely non-null.
    EXPECT_NE(dynamic_cast<const kaldrin::foundation::NullSink*>(c.sink.get()), nullptr);
    // A default-constructed record must match `from_env` with nothing set, so the defaults live in
    // one place.
    expect_same_settings(c, RuntimeConfig{});
}

TEST(RuntimeConfig, VariablesAreReadInOrder) {
    std::vector<std::string> seen;
    // The lookup records every name it is asked for and answers unset, so the defaults are used
    // and only the order of reads is observed.
    RuntimeConfig::from_env([&seen](const char* name) -> std::optional<std::string> {
        seen.emplace_back(name);
        return std::nullopt;
    });
    const std::vector<std::string> expected = {
        "KALDRIN_TICK_PERIOD_MS",
        "KALDRIN_INITIAL_ANNOUNCE_COUNT",
        "KALDRIN_INITIAL_ANNOUNCE_PERIOD_MS",
        "KALDRIN_SPDP_MC_GROUP",
        "KALDRIN_INTERFACE",
        "KALDRIN_NO_MULTICAST",
        "KALDRIN_MAX_SAMPLE_BYTES",
        "KALDRIN_SECURE_SPDP",
        "KALDRIN_DATA_REPR_OFFER",
        "KALDRIN_SCHEDULER_TICK",
    };
    // Compared as a whole vector, so from_env reads these ten names, in this order, and no others;
    // peer and transport variables are read elsewhere.
    EXPECT_EQ(seen, expected);
}

struct PeriodCase {
    const char* value;
    std::optional<Duration> parsed;  // nothing: the default stays
};

TEST(RuntimeConfig, MillisecondPeriods) {
    // Milliseconds accept one optional leading '+' and any leading zeros, but no white space,
    // minus sign, unit or empty value; the value must fit in 64 bits.
    const std::vector<PeriodCase> cases = {
        {"+7", Duration::from_millis(7)},
        {"7", Duration::from_millis(7)},
        {"007", Duration::from_millis(7)},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"-7", std::nullopt},
        {"7ms", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++7", std::nullopt},
        {"100000000000000000000", std::nullopt},  // 21 digits
        {"0", Duration::zero()},
        {"1500", Duration::from_parts(1, 500'000'000)},
        {"18446744073709551615", Duration::from_parts(18446744073709551ull, 615'000'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value «") + c.value + "»");
        // Each value is tried on both period variables, and a rejected value falls back to that
        // variable's own default.
        EXPECT_EQ(config_with("KALDRIN_TICK_PERIOD_MS", c.value).tick_period,
                  c.parsed.value_or(Duration::from_millis(5)));
        EXPECT_EQ(config_with("KALDRIN_INITIAL_ANNOUNCE_PERIOD_MS", c.value).initial_announce_period,
                  c.parsed.value_or(Duration::from_millis(200)));
    }
}

struct CountCase {
    const char* value;
    std::uint64_t announce_count;  // u32 field, default 10
    std::uint64_t max_sample;      // u64 field, default 16777216
};

TEST(RuntimeConfig, IntegerWidths) {
    // One text against two widths: 4294967296 is one past the 32-bit maximum, so the announce
    // count keeps 10 while the 64-bit sample limit takes it; one past the 64-bit maximum falls
    // back for both. Hex and suffixes are rejected.
    const std::vector<CountCase> cases = {
        {"4", 4, 4},
        {"+4", 4, 4},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 10, 4294967296u},
        {"18446744073709551615", 10, 18446744073709551615u},
        {"18446744073709551616", 10, 16777216},
        {"4k", 10, 16777216},
        {"0x10", 10, 16777216},
        {"", 10, 16777216},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value «") + c.value + "»");
        EXPECT_EQ(config_with("KALDRIN_INITIAL_ANNOUNCE_COUNT", c.value).initial_announce_count, c.announce_count);
        EXPECT_EQ(config_with("KALDRIN_MAX_SAMPLE_BYTES", c.value).max_sample_bytes, c.max_sample);
    }
}

struct AddressCase {
    const char* value;
    std::optional<Ipv4Address> parsed;  // nothing: the default stays
};

TEST(RuntimeConfig, Ipv4AddressForms) {
    // Dotted quads need exactly four decimal parts of 0 to 255, with no leading zeros, signs,
    // spaces, ports or IPv6 forms; a rejected text leaves the default.
    const std::vector<AddressCase> cases = {
        {"239.255.0.2", Ipv4Address{239, 255, 0, 2}},
        {"10.1.2.3", Ipv4Address{10, 1, 2, 3}},
        {"0.0.0.0", Ipv4Address{0, 0, 0, 0}},
        {"255.255.255.255", Ipv4Address{255, 255, 255, 255}},
        {"127.0.0.1", Ipv4Address{127, 0, 0, 1}},  // no check that a group is multicast
        {"239.255.000.1", std::nullopt},
        {"239.255.0.01", std::nullopt},
        {"239.255.0.1 ", std::nullopt},
        {" 239.255.0.1", std::nullopt},
        {"239.255.0.256", std::nullopt},
        {"239.255.0", std::nullopt},
        {"239.255.0.1.5", std::nullopt},
        {"239.255..1", std::nullopt},
        {"+239.255.0.1", std::nullopt},
        {"239.255.0.+1", std::nullopt},
        {"1.2.3.4:80", std::nullopt},
        {"::1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value «") + c.value + "»");
        const auto group = config_with("KALDRIN_SPDP_MC_GROUP", c.value).spdp_multicast_group;
        // The same text is tried as the multicast group and as the interface, each with its own
        // default.
        EXPECT_EQ(group, c.parsed.value_or(Ipv4Address{239, 255, 0, 1}));
        const auto iface = config_with("KALDRIN_INTERFACE", c.value).interface;
        EXPECT_EQ(iface, c.parsed.value_or(Ipv4Address{0, 0, 0, 0}));
    }
}

TEST(RuntimeConfig, SwitchVariables) {
    // Any non-empty value of the no-multicast variable turns multicast off; only the empty value
    // leaves it on.
    EXPECT_TRUE(config_with("KALDRIN_NO_MULTICAST", "").multicast);
    EXPECT_FALSE(config_with("KALDRIN_NO_MULTICAST", "0").multicast);
    EXPECT_FALSE(config_with("KALDRIN_NO_MULTICAST", "yes").multicast);
    // "0" turns multicast off and changes nothing else
    {
        RuntimeConfig got = config_with("KALDRIN_NO_MULTICAST", "0");
        EXPECT_FALSE(got.multicast);
        // Restoring the one changed field and comparing with the defaults shows that the variable
        // touches nothing else.
        got.multicast = true;
        expect_same_settings(got, RuntimeConfig::from_env(lookup({})));
    }

    // Secure SPDP is on only for the exact text "1".
    const std::vector<std::pair<const char*, bool>> secure = {
        {"1", true}, {"01", false}, {"true", false}, {"1 ", false}, {"", false}};
    for (const auto& [value, on] : secure) {
        SCOPED_TRACE(value);
        EXPECT_EQ(config_with("KALDRIN_SECURE_SPDP", value).secure_spdp, on);
    }

    // The scheduler tick is off for "false" in any letter case or for exactly "0"; every other
    // text, including the empty one and padded "false", leaves it on.
    const std::vector<std::pair<const char*, bool>> scheduler = {
        {"false", false}, {"FALSE", false}, {"FaLsE", false}, {"0", false}, {"off", true},  {"no", true},
        {"false ", true}, {" false", true}, {"", true},       {"00", true}, {"true", true}, {"falsee", true},
    };
    for (const auto& [value, on] : scheduler) {
        SCOPED_TRACE(value);
        EXPECT_EQ(config_with("KALDRIN_SCHEDULER_TICK", value).scheduler_tick, on);
    }
}

struct ReprCase {
    const char* value;
    std::vector<std::int16_t> ids;
};

TEST(RuntimeConfig, DataRepresentationOffer) {
    // A comma-separated list: each piece is trimmed of white space, Unicode spaces included, and
    // matched without regard to case. "1", "xcdr" and "xcdr1" map to 0; "2" and "xcdr2" map to 2.
    // Order and duplicates are kept. One empty or unknown piece makes the whole value fall back to
    // {2}.
    const std::vector<ReprCase> cases = {
        {"xcdr", {0}},
        {"XCDR1", {0}},
        {"1", {0}},
        {"XCDR2", {2}},
        {"2", {2}},
        {"XCDR2,XCDR1", {2, 0}},
        {" xcdr1 , 2", {0, 2}},
        {"xCdR2,1,1", {2, 0, 0}},
        {"\t2\n", {2}},
        {"\xc2\xa0"
         "1\xe3\x80\x80",
         {0}},  // Unicode white space is trimmed too
        {"XCDR1,", {2}},
        {",XCDR1", {2}},
        {"XCDR1,,2", {2}},
        {"XCDR1,XCDR3", {2}},
        {"", {2}},
        {" ", {2}},
        {"0", {2}},
        {"XCDR 1", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value «") + c.value + "»");
        EXPECT_EQ(config_with("KALDRIN_DATA_REPR_OFFER", c.value).data_representation_offer, c.ids);
    }
}

TEST(RuntimeConfig, UserTransportResolution) {
    // Only the four exact, case-sensitive names are recognised; anything else, including trailing
    // spaces, resolves to UDPv4.
    const std::vector<std::pair<const char*, UserTransportKind>> cases = {
        {"UDPv4", UserTransportKind::UdpV4}, {"UDPv6", UserTransportKind::UdpV6}, {"TCPv4", UserTransportKind::TcpV4},
        {"TCPv6", UserTransportKind::TcpV6}, {"udpv6", UserTransportKind::UdpV4}, {"TCPv4 ", UserTransportKind::UdpV4},
        {"", UserTransportKind::UdpV4},      {"TCP", UserTransportKind::UdpV4},
    };
    const RuntimeConfig plain;
    for (const auto& [value, kind] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(plain.resolve_user_transport(lookup({{"KALDRIN_USER_TRANSPORT", value}})), kind);
    }
    EXPECT_EQ(plain.resolve_user_transport(lookup({})), UserTransportKind::UdpV4);

    RuntimeConfig set;
    set.user_transport = UserTransportKind::TcpV6;
    bool read = false;
    // When the record already names a transport kind, the lookup must not be consulted at all.
    EXPECT_EQ(set.resolve_user_transport([&read](const char*) -> std::optional<std::string> {
        read = true;
        return "UDPv6";
    }),
              UserTransportKind::TcpV6);
    EXPECT_FALSE(read) << "the variable is read only when no kind is configured";

    EXPECT_STREQ(kaldrin::dcps::user_transport_kind_name(UserTransportKind::UdpV4), "UDPv4");
    EXPECT_STREQ(kaldrin::dcps::user_transport_kind_name(UserTransportKind::TcpV6), "TCPv6");
}

std::vector<std::uint32_t> ports_of(const std::vector<Locator>& ls) {
    std::vector<std::uint32_t> out;
    for (const auto& l : ls) out.push_back(l.port);
    return out;
}

TEST(RuntimeConfig, BarePeerExpandsToMetatrafficPorts) {
    const RuntimeConfig c;
    const auto peers = c.expand_initial_peers(0, lookup({{"KALDRIN_PEERS", "10.0.0.5"}}));
    // A bare address with no port expands to the default of ten participants on that host.
    ASSERT_EQ(peers.size(), 10u);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // Port for index i in domain 0 is 7410 + 2i, so ten entries run from 7410 to 7428.
        EXPECT_EQ(peers[i], Locator::udpv4(10, 0, 0, 5, 7410 + 2 * static_cast<std::uint32_t>(i)));
    }
    // domain 1 moves every port by 250
    const auto d1 =
        c.expand_initial_peers(1, lookup({{"KALDRIN_PEERS", "10.0.0.5"}, {"KALDRIN_MAX_PEER_PARTICIPANTS", "2"}}));
    // Domain 1 adds 250 to each port: 7410 + 250 = 7660, then 7662 for the second index.
    EXPECT_EQ(ports_of(d1), (std::vector<std::uint32_t>{7660, 7662}));
}

TEST(RuntimeConfig, PeerListPieces) {
    const RuntimeConfig c;
    // Pieces are separated by commas; the blank piece, the port 99999 (above 65535) and "bad" are
    // each dropped alone, leaving only the first locator.
    const auto peers = c.expand_initial_peers(0, lookup({{"KALDRIN_PEERS", "10.0.0.5:7500, ,10.0.0.6:99999,bad"}}));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0], Locator::udpv4(10, 0, 0, 5, 7500));

    const auto mixed = c.expand_initial_peers(
        0, lookup({{"KALDRIN_PEERS", " 127.0.0.1:0 ,,10.0.0.7:+80,10.0.0.08:1,10.0.0.9: 5,1.2.3.4"},
                   {"KALDRIN_MAX_PEER_PARTICIPANTS", "1"}}));
    const std::vector<Locator> expected = {
        Locator::udpv4(127, 0, 0, 1, 0),
        Locator::udpv4(10, 0, 0, 7, 80),
        Locator::udpv4(1, 2, 3, 4, 7410),
    };
    EXPECT_EQ(mixed, expected);
}

TEST(RuntimeConfig, PeersAreAppendedAfterConfiguredOnes) {
    RuntimeConfig c;
    c.initial_peers.push_back(Locator::udpv4(192, 168, 1, 1, 9000));
    const auto none = c.expand_initial_peers(0, lookup({}));
    // With no peer variable the configured peers come back unchanged.
    EXPECT_EQ(none, c.initial_peers);
    const auto peers =
        c.expand_initial_peers(0, lookup({{"KALDRIN_PEERS", "10.0.0.5:7500"}, {"KALDRIN_MAX_PEER_PARTICIPANTS", "3"}}));
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0], Locator::udpv4(192, 168, 1, 1, 9000));
    EXPECT_EQ(peers[1], Locator::udpv4(10, 0, 0, 5, 7500));
}

TEST(RuntimeConfig, MaxPeerParticipants) {
    // Unset, empty or unparsable values give 10; 0 is raised to 1 and anything above 120 is
    // lowered to 120.
    const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
        {std::nullopt, 10}, {"0", 1},  {"1", 1},  {"120", 120},       {"121", 120},
        {"500", 120},       {"+7", 7}, {"x", 10}, {"4294967296", 10}, {"", 10},
    };
    for (const auto& [value, n] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        EXPECT_EQ(kaldrin::dcps::max_peer_participants_from(value), n);
    }
    // With 120, a bare peer in domain 232 gets indices 0..62 (ports 65410..65534).
    const RuntimeConfig c;
    const auto peers =
        c.expand_initial_peers(232, lookup({{"KALDRIN_PEERS", "10.0.0.5"}, {"KALDRIN_MAX_PEER_PARTICIPANTS", "500"}}));
    // Domain 232 starts at 7410 + 232 × 250 = 65410; index 62 gives 65534 and index 63 would give
    // 65536, past the port range, so 63 entries remain.
    ASSERT_EQ(peers.size(), 63u);
    EXPECT_EQ(peers.front().port, 65410u);
    EXPECT_EQ(peers.back().port, 65534u);
    // The lowest valid domain still maps to positive ports.
    const auto low =
        c.expand_initial_peers(-29, lookup({{"KALDRIN_PEERS", "10.0.0.5"}, {"KALDRIN_MAX_PEER_PARTICIPANTS", "1"}}));
    // Domain -29: 7410 − 29 × 250 = 160, still a valid port.
    EXPECT_EQ(ports_of(low), (std::vector<std::uint32_t>{160}));
}

struct BarePeerCase {
    std::int64_t domain;
    std::uint32_t per_address;
    std::size_t count;
    std::uint32_t first_port;  // when count > 0
    std::uint32_t last_port;
};

TEST(RuntimeConfig, BarePeerPortsOutsideTheRangeAreLeftOut) {
    // Each case lists the domain, the per-address count, how many locators survive, and the first
    // and last port; ports outside 0 to 65535 are left out rather than wrapped.
    const std::vector<BarePeerCase> cases = {
        {0, 10, 10, 7410, 7428},
        {232, 120, 63, 65410, 65534},
        {233, 120, 0, 0, 0},
        {262, 1, 0, 0, 0},
        {-29, 1, 1, 160, 160},
        // 7410 - 7500 = -90: indices 0 to 44 give negative ports, 45 to 119 give 0 to 148
        {-30, 120, 75, 0, 148},
        {-31, 120, 0, 0, 0},
        // far outside the domain range: nothing, and no arithmetic overflow
        {INT64_MAX, 120, 0, 0, 0},
        {INT64_MIN, 120, 0, 0, 0},
        {INT64_MIN / 250 - 1, 4294967295u, 0, 0, 0},
        // a huge count stops at the top of the port range: 7410 to 65534
        {0, 4294967295u, 29063, 7410, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("domain " + std::to_string(c.domain) + ", " + std::to_string(c.per_address) + " per address");
        const auto peers = kaldrin::dcps::parse_initial_peers("10.0.0.5", c.domain, c.per_address);
        ASSERT_EQ(peers.size(), c.count);
        if (c.count == 0) continue;
        EXPECT_EQ(peers.front(), Locator::udpv4(10, 0, 0, 5, c.first_port));
        EXPECT_EQ(peers.back(), Locator::udpv4(10, 0, 0, 5, c.last_port));
        // Surviving ports stay consecutive in steps of two, with no gap where out-of-range indices
        // were skipped.
        for (std::size_t i = 1; i < peers.size(); ++i) EXPECT_EQ(peers[i].port, peers[i - 1].port + 2);
    }
    // An address with a port is kept whatever the domain.
    EXPECT_EQ(kaldrin::dcps::parse_initial_peers("10.0.0.5:9", INT64_MAX, 10),
              (std::vector<Locator>{Locator::udpv4(10, 0, 0, 5, 9)}));
}

TEST(RuntimeConfig, ProcessEnvironmentIsTheDefaultSource) {
    // The third argument 1 overwrites any value already set in the process.
    ASSERT_EQ(::setenv("KALDRIN_TICK_PERIOD_MS", "+42", 1), 0);
    // A value that is not valid UTF-8 is treated as unparsable, and the default group stays.
    ASSERT_EQ(::setenv("KALDRIN_SPDP_MC_GROUP", "\xff\xfe", 1), 0);  // not UTF-8: ignored
    ASSERT_EQ(::setenv("KALDRIN_NO_MULTICAST", "\xff", 1), 0);       // not UTF-8: not set
    // The variables are unset right after reading and before any check, so a failing expectation
    // cannot leave them set for later tests.
    const RuntimeConfig c = RuntimeConfig::from_env();
    ::unsetenv("KALDRIN_TICK_PERIOD_MS");
    ::unsetenv("KALDRIN_SPDP_MC_GROUP");
    ::unsetenv("KALDRIN_NO_MULTICAST");
    // "+42" parses as 42 ms, matching the lookup-based parser.
    EXPECT_EQ(c.tick_period, Duration::from_millis(42));
    EXPECT_EQ(c.spdp_multicast_group, (Ipv4Address{239, 255, 0, 1}));
    // A non-UTF-8 value counts as unset here, unlike a valid non-empty value, which would turn
    // multicast off.
    EXPECT_TRUE(c.multicast);
    // read afresh at every call
    EXPECT_EQ(RuntimeConfig::from_env().tick_period, Duration::from_millis(5));
}

}  // namespace
