// Socket tests of the UDP transport. Run inside a private network namespace
// (scripts/netns-run); they send only to 127.0.0.1, ::1 and multicast groups
// sent out of the loopback interface.
#include "transport/udp/udp_transport.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "monitor/registry.hpp"
#include "support/counting_allocator.hpp"
#include "transport/udp/metrics.hpp"

namespace {

using namespace std::chrono_literals;
using kaldrin::foundation::Duration;
using kaldrin::foundation::Ipv4Address;
using kaldrin::foundation::Ipv6Address;
using kaldrin::transport::Locator;
using kaldrin::transport::LocatorKind;
using kaldrin::transport::MulticastBindRetry;
using kaldrin::transport::RecvError;
using kaldrin::transport::SendError;
using kaldrin::transport::SocketAddress;
using kaldrin::transport::UdpTransport;
using kaldrin::transport::UdpTransportConfig;
using kaldrin::transport::UdpTransportError;

// Every test binds to these loopback addresses, so no datagram leaves the host.
constexpr Ipv4Address kLo{127, 0, 0, 1};
constexpr Ipv6Address kLo6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Byte i is seed + 7·i, truncated to 8 bits; seed 1 gives 1, 8, 15 and so on. Payloads with
// different seeds differ, so the content comparisons catch a datagram that went to the wrong
// receiver.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// All other fields keep their defaults; the default capacity of 16 matches the environment
// default.
UdpTransportConfig config(bool cache = true, std::uint64_t capacity = 16) {
    UdpTransportConfig c;
    c.cache_enabled = cache;
    c.cache_capacity = capacity;
    return c;
}

// A transport on 127.0.0.1 with a receive timeout.
UdpTransport lo_transport(const UdpTransportConfig& c = config(), Duration timeout = Duration::from_parts(1, 0)) {
    // Port 0 lets the kernel pick a free port; callers read the chosen one from local_locator.
    auto t = UdpTransport::bind_v4_with_config(kLo, 0, c);
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    // with_timeout takes the transport by value, so the bound transport is moved in and the timed
    // one returned in its place.
    auto timed = UdpTransport::with_timeout(std::move(*t), timeout);
    EXPECT_TRUE(timed.has_value());
    return std::move(*timed);
}

Locator lo_locator(std::uint16_t port) { return Locator::udpv4(127, 0, 0, 1, port); }

// Values of the eight transport counters.
struct Counts {
    // Counters are process-wide and shared by every transport, and earlier tests leave them
    // non-zero. Tests therefore take a snapshot before and after and compare the difference, never
    // the absolute values.
    std::uint64_t sent, received, bytes_sent, bytes_received, errors, hits, misses, evictions;

    // Reads each counter of udp_counters() in field order.
    static Counts now() {
        const auto& c = kaldrin::transport::udp_counters();
        return {c.packets_sent->get(), c.packets_received->get(), c.bytes_sent->get(),   c.bytes_received->get(),
                c.send_errors->get(),  c.cache_hits->get(),       c.cache_misses->get(), c.cache_evictions->get()};
    }
    // Field-by-field difference, used as later snapshot minus earlier one.
    Counts operator-(const Counts& o) const {
        return {sent - o.sent,     received - o.received, bytes_sent - o.bytes_sent, bytes_received - o.bytes_received,
                errors - o.errors, hits - o.hits,         misses - o.misses,         evictions - o.evictions};
    }
    bool operator==(const Counts&) const = default;
};

// Lets gtest print all eight values when a Counts comparison fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{sent " << c.sent << ", received " << c.received << ", bytes_sent " << c.bytes_sent
              << ", bytes_received " << c.bytes_received << ", errors " << c.errors << ", hits " << c.hits
              << ", misses " << c.misses << ", evictions " << c.evictions << "}";
}

// The locator's port field is wider than 16 bits; a bound port fits in 16.
std::uint16_t port_of(const UdpTransport& t) { return static_cast<std::uint16_t>(t.local_locator().port); }

// Keeps the order cached_destinations returns, which the eviction tests expect to be insertion
// order.
std::vector<std::uint16_t> cached_ports(const UdpTransport& t) {
    std::vector<std::uint16_t> out;
    for (const auto& a : t.cached_destinations()) out.push_back(a.port);
    return out;
}

// Returns -1 if getsockopt fails, after recording the failure.
int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

// A free UDP port on 127.0.0.1 (bound and closed again).
std::uint16_t free_port() {
    // The port is free when closed and only likely still free when the caller binds it, so callers
    // use it right away.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A first send to a new destination is a cache miss that opens a connected socket; a second send
// to it is a hit.
TEST(UdpTransport, UnicastV4RoundTripThroughTheCache) {
    auto rx = lo_transport();
    auto tx = lo_transport();
    EXPECT_EQ(rx.local_locator().kind, LocatorKind::UdpV4);
    EXPECT_EQ(rx.local_locator().ipv4(), kLo);
    EXPECT_NE(rx.local_locator().port, 0u);
    EXPECT_EQ(rx.local_locators(), std::vector<Locator>{rx.local_locator()});

    const auto payload = bytes(1200);
    const Counts before = Counts::now();
    ASSERT_TRUE(tx.send(rx.local_locator(), payload).has_value());
    auto got = rx.recv();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const Counts delta = Counts::now() - before;

    EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), payload.begin(), payload.end()));
    EXPECT_EQ(got->source.kind, LocatorKind::UdpV4);
    EXPECT_EQ(got->source.ipv4(), kLo);
    // With the cache the datagram leaves from the destination's own socket.
    EXPECT_NE(got->source.port, tx.local_locator().port);
    // One sent, one received, 1200 bytes each way, no error, no hit, one miss for the first use of
    // this destination, and no eviction.
    EXPECT_EQ(delta, (Counts{1, 1, 1200, 1200, 0, 0, 1, 0}));

    // The same destination again is a hit and leaves from the same port.
    ASSERT_TRUE(tx.send(rx.local_locator(), payload).has_value());
    auto again = rx.recv();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->source, got->source);
    // Measured from the first snapshot, so it covers both sends: one miss, then one hit.
    const Counts delta2 = Counts::now() - before;
    EXPECT_EQ(delta2.hits, 1u);
    EXPECT_EQ(delta2.misses, 1u);
}

// With the cache disabled, neither hits nor misses are counted, and the source is the bound socket
// itself.
TEST(UdpTransport, WithoutCacheDatagramsLeaveFromTheBoundPort) {
    auto rx = lo_transport();
    auto tx = lo_transport(config(false));
    EXPECT_FALSE(tx.has_cache());
    const Counts before = Counts::now();
    ASSERT_TRUE(tx.send(rx.local_locator(), bytes(10)).has_value());
    auto got = rx.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->source, tx.local_locator());
    EXPECT_EQ(Counts::now() - before, (Counts{1, 1, 10, 10, 0, 0, 0, 0}));
}

TEST(UdpTransport, UnicastV6RoundTrip) {
    // Runs once per cache mode over IPv6. Only without the cache must the source equal the bound
    // locator, because with it the datagram leaves from a separate connected socket.
    for (const bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cache" : "no cache");
        auto rx = UdpTransport::bind_v6_with_config(kLo6, 0, config(cache));
        ASSERT_TRUE(rx.has_value()) << rx.error().to_string();
        auto rxt = UdpTransport::with_timeout(std::move(*rx), Duration::from_parts(1, 0));
        ASSERT_TRUE(rxt.has_value());
        auto tx = UdpTransport::bind_v6_with_config(kLo6, 0, config(cache));
        ASSERT_TRUE(tx.has_value());
        EXPECT_EQ(rxt->local_locator().kind, LocatorKind::UdpV6);
        EXPECT_EQ(rxt->local_locator().address, kLo6);

        const auto payload = bytes(333, 9);
        ASSERT_TRUE(tx->send(rxt->local_locator(), payload).has_value());
        auto got = rxt->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), payload.begin(), payload.end()));
        EXPECT_EQ(got->source.kind, LocatorKind::UdpV6);
        EXPECT_EQ(got->source.address, kLo6);
        if (!cache) {
            EXPECT_EQ(got->source, tx->local_locator());
        }
    }
}

// The receive path must take a whole datagram larger than the 65507-byte IPv4 payload limit the
// transport enforces on send, so the datagram is sent from a plain socket.
TEST(UdpTransport, V6DatagramAboveTheV4LimitIsReceivedWhole) {
    auto rx = UdpTransport::bind_v6_with_config(kLo6, 0, config());
    ASSERT_TRUE(rx.has_value());
    auto rxt = UdpTransport::with_timeout(std::move(*rx), Duration::from_parts(1, 0));
    ASSERT_TRUE(rxt.has_value());
    // A plain socket may send up to 65527 bytes over IPv6.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(rxt->local_locator().port));
    std::memcpy(&to.sin6_addr, kLo6.data(), 16);
    const auto payload = bytes(65527, 3);
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
    auto got = rxt->recv();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->data.size(), 65527u);
    EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), payload.begin(), payload.end()));
}

// 0, 1 and the largest accepted size of 65507 bytes round-trip in both modes.
TEST(UdpTransport, PayloadSizes) {
    auto rx = lo_transport();
    for (const bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cache" : "no cache");
        auto tx = lo_transport(config(cache));
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65507}}) {
            const auto payload = bytes(n);
            ASSERT_TRUE(tx.send(rx.local_locator(), payload).has_value()) << n;
            auto got = rx.recv();
            ASSERT_TRUE(got.has_value()) << n;
            EXPECT_EQ(got->data.size(), n);
            EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), payload.begin(), payload.end()));
        }
        const Counts before = Counts::now();
        // One byte over the limit is refused before anything is handed to the system. The error
        // carries both the size and the limit, and no counter moves, not even send_errors.
        const auto r = tx.send(rx.local_locator(), bytes(65508));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), SendError::payload_too_large(65508, 65507));
        EXPECT_EQ(SendError::payload_too_large(70000, 65507).to_string(),
                  "PayloadTooLarge { size: 70000, limit: 65507 }");
        EXPECT_EQ(Counts::now() - before, Counts{});
    }
}

TEST(UdpTransport, UnsupportedLocatorsCountNothing) {
    auto tx = lo_transport();
    auto no_cache = lo_transport(config(false));
    // Refused locators: every kind other than UdpV4 and UdpV6, an undefined kind value, and ports
    // that do not fit in 16 bits (65536 and the largest 32-bit value).
    Locator kinds_out[] = {
        Locator{LocatorKind::Invalid, 7400, {}}, Locator{LocatorKind::Reserved, 7400, {}},
        Locator{LocatorKind::Tcpv4, 7400, {}},   Locator{LocatorKind::Tcpv6, 7400, {}},
        Locator{LocatorKind::Shm, 7400, {}},     Locator{LocatorKind::Uds, 7400, {}},
        Locator{LocatorKind::Tsn, 7400, {}},     Locator{static_cast<LocatorKind>(3), 7400, {}},
        Locator::udpv4(127, 0, 0, 1, 65536),     Locator{LocatorKind::UdpV6, 4294967295u, kLo6},
    };
    // Index 4 is the Shm locator; giving it a non-zero address shows the refusal does not depend
    // on the address.
    kinds_out[4].address[15] = 1;
    const Counts before = Counts::now();
    for (const auto& l : kinds_out) {
        SCOPED_TRACE(kaldrin::rtps::to_string(l));
        const auto r = tx.send(l, bytes(4));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), SendError::unsupported_locator());
        EXPECT_EQ(no_cache.send(l, bytes(4)).error(), SendError::unsupported_locator());
    }
    // the port test comes before the size test
    EXPECT_EQ(tx.send(Locator::udpv4(127, 0, 0, 1, 65536), bytes(70000)).error(), SendError::unsupported_locator());
    // Refusals count nothing and create no cache entry, in either mode.
    EXPECT_EQ(Counts::now() - before, Counts{});
    EXPECT_TRUE(tx.cached_destinations().empty());
}

TEST(UdpTransport, CacheEvictsByFirstInsertionNotByUse) {
    auto a = lo_transport();
    auto b = lo_transport();
    auto c = lo_transport();
    auto tx = lo_transport(config(true, 2));
    const Counts before = Counts::now();
    // With capacity 2 the sends go to A, B, A, C. A and B miss, the second A hits, and C misses
    // and evicts A, the oldest insertion, even though A was used more recently than B.
    for (auto* dest : {&a, &b, &a, &c}) {
        ASSERT_TRUE(tx.send(dest->local_locator(), bytes(8)).has_value());
        ASSERT_TRUE(dest->recv().has_value());
    }
    // A was inserted first and is evicted although it was used last.
    EXPECT_EQ(cached_ports(tx), (std::vector<std::uint16_t>{port_of(b), port_of(c)}));
    // Four sends: three misses, one hit, one eviction.
    const Counts d = Counts::now() - before;
    EXPECT_EQ(d.evictions, 1u);
    EXPECT_EQ(d.hits, 1u);
    EXPECT_EQ(d.misses, 3u);
    EXPECT_EQ(d.sent, 4u);

    // A again: a miss that evicts B, the oldest insertion now.
    ASSERT_TRUE(tx.send(a.local_locator(), bytes(8)).has_value());
    ASSERT_TRUE(a.recv().has_value());
    // A re-enters at the end, so the order is now C, then A.
    EXPECT_EQ(cached_ports(tx), (std::vector<std::uint16_t>{port_of(c), port_of(a)}));
    EXPECT_EQ((Counts::now() - before).evictions, 2u);
}

// Capacity 0 still holds one entry. Each new destination evicts the previous one, so the repeat
// send to B is a hit: two misses, one eviction, one hit.
TEST(UdpTransport, CacheCapacityZeroKeepsTheLastDestination) {
    auto a = lo_transport();
    auto b = lo_transport();
    auto tx = lo_transport(config(true, 0));
    const Counts before = Counts::now();
    ASSERT_TRUE(tx.send(a.local_locator(), bytes(8)).has_value());
    EXPECT_EQ(cached_ports(tx), (std::vector<std::uint16_t>{port_of(a)}));
    ASSERT_TRUE(tx.send(b.local_locator(), bytes(8)).has_value());
    EXPECT_EQ(cached_ports(tx), (std::vector<std::uint16_t>{port_of(b)}));
    ASSERT_TRUE(tx.send(b.local_locator(), bytes(8)).has_value());  // a hit
    const Counts d = Counts::now() - before;
    EXPECT_EQ(d.evictions, 1u);
    EXPECT_EQ(d.misses, 2u);
    EXPECT_EQ(d.hits, 1u);
    // The receives come after all sends; the datagrams wait in each receiver's socket buffer
    // meanwhile.
    ASSERT_TRUE(a.recv().has_value());
    ASSERT_TRUE(b.recv().has_value());
    ASSERT_TRUE(b.recv().has_value());
}

// Values far beyond what setsockopt accepts must not fail the bind, and the receive buffer still
// ends up with a positive size.
TEST(UdpTransport, HugeCapacityAndBufferSizesDoNotFailTheBind) {
    UdpTransportConfig c;
    c.cache_capacity = 18446744073709551615u;
    c.cache_send_buffer = 18446744073709551615u;
    c.recv_buffer = 1ull << 40;
    auto tx = UdpTransport::bind_v4_with_config(kLo, 0, c);
    ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
    EXPECT_GT(int_option(tx->native_handle(), SOL_SOCKET, SO_RCVBUF), 0);
    // The destinations stay bound, so the kernel cannot hand a port out twice.
    std::vector<UdpTransport> dests;
    // Twenty distinct destinations all stay cached, since the capacity is never reached.
    for (int i = 0; i < 20; ++i) {
        dests.push_back(lo_transport());
        ASSERT_TRUE(tx->send(dests.back().local_locator(), bytes(16)).has_value());
        ASSERT_TRUE(dests.back().recv().has_value());
    }
    EXPECT_EQ(tx->cached_destinations().size(), 20u);
}

TEST(UdpTransport, ReceiveBufferOption) {
    const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The system default is read from a fresh socket, so the expectation does not depend on the
    // host's settings.
    const int system_default = int_option(plain, SOL_SOCKET, SO_RCVBUF);
    ::close(plain);

    UdpTransportConfig keep;
    keep.recv_buffer = std::nullopt;
    auto kept = UdpTransport::bind_v4_with_config(kLo, 0, keep);
    ASSERT_TRUE(kept.has_value());
    // nullopt leaves SO_RCVBUF untouched.
    EXPECT_EQ(int_option(kept->native_handle(), SOL_SOCKET, SO_RCVBUF), system_default);

    UdpTransportConfig small;
    small.recv_buffer = 8192;
    auto set = UdpTransport::bind_v4_with_config(kLo, 0, small);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(int_option(set->native_handle(), SOL_SOCKET, SO_RCVBUF), 2 * 8192);  // Linux doubles it
}

TEST(UdpTransport, SocketOptions) {
    UdpTransportConfig dr;
    // dont_route sets SO_DONTROUTE. Every bind also turns on multicast loopback and close-on-exec,
    // and sets IP_MULTICAST_IF to the bound address.
    dr.dont_route = true;
    auto t = UdpTransport::bind_v4_with_config(kLo, 0, dr);
    ASSERT_TRUE(t.has_value());
    const int fd = t->native_handle();
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DONTROUTE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 1);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Bound to one interface: multicast is sent from it.
    in_addr mc_if{};
    socklen_t len = sizeof mc_if;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mc_if, &len), 0);
    EXPECT_EQ(mc_if.s_addr, htonl(INADDR_LOOPBACK));

    auto plain = UdpTransport::bind_v4_with_config(kLo, 0, config());
    ASSERT_TRUE(plain.has_value());
    // Without dont_route the option stays off.
    EXPECT_EQ(int_option(plain->native_handle(), SOL_SOCKET, SO_DONTROUTE), 0);
}

TEST(UdpTransport, BindErrors) {
    // An address that is not on this host.
    auto foreign = UdpTransport::bind_v4_with_config({192, 0, 2, 1}, 0, config());
    ASSERT_FALSE(foreign.has_value());
    EXPECT_TRUE(foreign.error().is_os());
    EXPECT_EQ(foreign.error().os_error(), EADDRNOTAVAIL);
    EXPECT_NE(foreign.error().to_string().find("(os error"), std::string::npos);

    // A port in use, without reuse.
    auto first = lo_transport();
    // Binding a port already in use, without reuse, fails with EADDRINUSE.
    auto second = UdpTransport::bind_v4_with_config(kLo, port_of(first), config());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().os_error(), EADDRINUSE);

    // A fixed error prints exactly its text.
    EXPECT_EQ(UdpTransportError::fixed("got V6 address on V4 bind").to_string(), "got V6 address on V4 bind");
}

TEST(UdpTransport, ReuseBindSharesAPort) {
    auto first = UdpTransport::bind_v4_reuse_with_config({0, 0, 0, 0}, 0, config());
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->local_locator().ipv4(), (Ipv4Address{0, 0, 0, 0}));
    auto second = UdpTransport::bind_v4_reuse({0, 0, 0, 0}, port_of(*first));
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(port_of(*second), port_of(*first));
    const int fd = second->native_handle();
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 1);

    // Datagrams to the shared port reach one of the two sockets.
    auto f = UdpTransport::with_timeout(std::move(*first), Duration::from_millis(300));
    auto s = UdpTransport::with_timeout(std::move(*second), Duration::from_millis(300));
    ASSERT_TRUE(f && s);
    auto tx = lo_transport();
    const auto payload = bytes(5);
    ASSERT_TRUE(tx.send(lo_locator(port_of(*f)), payload).has_value());
    // With SO_REUSEPORT the kernel hands each datagram to one of the sockets, so the second is
    // tried if the first times out.
    auto got = f->recv();
    if (!got) got = s->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data.size(), 5u);
}

TEST(UdpTransport, Timeouts) {
    auto t = UdpTransport::bind_v4_with_config(kLo, 0, config());
    ASSERT_TRUE(t.has_value());
    // A fresh bind has no receive timeout.
    EXPECT_EQ(t->receive_timeout(), std::nullopt);

    // Zero is refused, since a zero SO_RCVTIMEO means no timeout at all. The transport is consumed
    // either way.
    auto zero = UdpTransport::with_timeout(std::move(*t), Duration::zero());
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), UdpTransportError::fixed("cannot set a 0 duration timeout"));

    struct Case {
        Duration asked;
        Duration set;
    };
    // Timeouts are kept in whole microseconds. Anything below 1 µs is raised to 1 µs, and the rest
    // is truncated: 2999 ns becomes 2 µs, and 3 s + 999999999 ns becomes 3 s + 999999 µs.
    const std::vector<Case> cases = {
        {Duration::from_nanos(500), Duration::from_micros(1)},
        {Duration::from_nanos(1), Duration::from_micros(1)},
        {Duration::from_nanos(2999), Duration::from_micros(2)},
        {Duration::from_millis(1500), Duration::from_millis(1500)},
        {Duration::from_parts(3, 999'999'999), Duration::from_parts(3, 999'999'000)},
    };
    for (const auto& c : cases) {
        auto b = UdpTransport::bind_v4_with_config(kLo, 0, config());
        ASSERT_TRUE(b.has_value());
        auto timed = UdpTransport::with_timeout(std::move(*b), c.asked);
        ASSERT_TRUE(timed.has_value());
        EXPECT_EQ(timed->receive_timeout(), std::optional<Duration>(c.set));
        // The kernel rounds to its clock tick, but never down to "no timeout".
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(::getsockopt(timed->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
        EXPECT_TRUE(tv.tv_sec != 0 || tv.tv_usec != 0);
    }
    // socket_timeout_for splits a duration into seconds and microseconds: 500 ns gives {0, 1}, 2 s
    // + 1999 ns gives {2, 1}, and Duration::max gives INT64_MAX seconds and 999999 µs.
    EXPECT_EQ(UdpTransport::socket_timeout_for(Duration::from_nanos(500)), (UdpTransport::SocketTimeout{0, 1}));
    EXPECT_EQ(UdpTransport::socket_timeout_for(Duration::from_parts(2, 1999)), (UdpTransport::SocketTimeout{2, 1}));
    EXPECT_EQ(UdpTransport::socket_timeout_for(Duration::max()), (UdpTransport::SocketTimeout{INT64_MAX, 999'999}));
    // Beyond what the platform takes: clamped, not refused.
    auto big = UdpTransport::bind_v4_with_config(kLo, 0, config());
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(UdpTransport::with_timeout(std::move(*big), Duration::max()).has_value());

    // Removing the timeout again.
    auto c = UdpTransport::bind_v4_with_config(kLo, 0, config());
    auto timed = UdpTransport::with_timeout(std::move(*c), Duration::from_millis(10));
    ASSERT_TRUE(timed.has_value());
    // Passing nullopt removes a timeout already set.
    auto untimed = UdpTransport::with_timeout(std::move(*timed), std::nullopt);
    ASSERT_TRUE(untimed.has_value());
    EXPECT_EQ(untimed->receive_timeout(), std::nullopt);
}

TEST(UdpTransport, RecvTimesOutThenReceivesNormally) {
    // The 40 ms lower bound allows for clock granularity, and the 2 s upper bound catches a
    // receive that blocks. A timeout moves no counter, and the transport receives normally
    // afterwards.
    auto rx = lo_transport(config(), Duration::from_millis(50));
    const Counts before = Counts::now();
    const auto start = std::chrono::steady_clock::now();
    const auto r = rx.recv();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RecvError::timeout());
    EXPECT_GE(waited, 40ms);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(Counts::now() - before, Counts{});

    auto tx = lo_transport();
    ASSERT_TRUE(tx.send(rx.local_locator(), bytes(3)).has_value());
    auto got = rx.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data.size(), 3u);
}

TEST(UdpTransport, RecvOnAClosedTransportIsAnIoError) {
    auto rx = lo_transport();
    // The moved-from transport's socket is closed. recv on it reports an Io error with a fixed
    // message, while the moved-to transport keeps the locator.
    UdpTransport moved = std::move(rx);
    const auto r = rx.recv();  // NOLINT(bugprone-use-after-move): the moved-from socket is closed
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RecvError::io("udp recv_from failed"));
    EXPECT_EQ(moved.local_locator().kind, LocatorKind::UdpV4);
}

TEST(UdpTransport, SendFailuresAndTheirCounters) {
    // A destination the kernel refuses without sending anything: broadcast
    // without SO_BROADCAST.
    const Locator broadcast = Locator::udpv4(255, 255, 255, 255, 9);

    auto no_cache = lo_transport(config(false));
    Counts before = Counts::now();
    // Without the cache the failure comes from send_to and counts as one send error, with a
    // message naming the cache-disabled path.
    EXPECT_EQ(no_cache.send(broadcast, bytes(4)).error(), SendError::io("udp send_to (cache disabled) failed"));
    EXPECT_EQ(Counts::now() - before, (Counts{0, 0, 0, 0, 1, 0, 0, 0}));

    auto cached = lo_transport();
    before = Counts::now();
    // With the cache the failure comes at connect on the miss path. Only the miss is counted, not
    // a send error, and the destination is not cached.
    EXPECT_EQ(cached.send(broadcast, bytes(4)).error(), SendError::io("udp connect failed"));
    EXPECT_EQ(Counts::now() - before, (Counts{0, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_TRUE(cached.cached_destinations().empty());

    // The IPv4 bound socket cannot send to an IPv6 destination.
    before = Counts::now();
    // A UdpV6 destination passes the locator check but fails in send_to on the IPv4 socket, so it
    // counts as a send error.
    EXPECT_EQ(no_cache.send(Locator{LocatorKind::UdpV6, 9, kLo6}, bytes(4)).error(),
              SendError::io("udp send_to (cache disabled) failed"));
    EXPECT_EQ((Counts::now() - before).errors, 1u);
}

TEST(UdpTransport, ReceiveIntoTheCallersBufferAllocatesNothing) {
    auto rx = lo_transport();
    // The sender has no cache, so its sends take no miss path and open no sockets.
    auto tx = lo_transport(config(false));
    std::vector<std::uint8_t> buffer(65536);
    const Locator dest = rx.local_locator();
    ASSERT_TRUE(tx.send(dest, bytes(100, 5)).has_value());
    // When the datagram fits, bytes points into the caller's buffer and kept is empty.
    auto first = rx.recv_into(buffer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes.data(), buffer.data());
    EXPECT_TRUE(first->kept.empty());
    EXPECT_EQ(std::vector<std::uint8_t>(first->bytes.begin(), first->bytes.end()), bytes(100, 5));
    EXPECT_EQ(first->source.port, tx.local_locator().port);
    {
        const auto small_sample = bytes(64, 1);
        // The scope counts allocations while it lives. Fifty send and receive pairs into a large
        // enough buffer must allocate nothing.
        kaldrin::test::AllocationScope scope;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(tx.send(dest, small_sample).has_value());
            auto got = rx.recv_into(buffer);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->bytes.size(), 64u);
        }
        EXPECT_EQ(scope.count(), 0u);
    }
    // A buffer too small for the largest message: the message comes in a
    // buffer of the transport's own.
    std::vector<std::uint8_t> small(1000);
    ASSERT_TRUE(tx.send(dest, bytes(2000, 9)).has_value());
    auto big = rx.recv_into(small);
    ASSERT_TRUE(big.has_value());
    // A non-empty kept means the transport used its own buffer, yet bytes still holds all 2000
    // bytes.
    EXPECT_FALSE(big->kept.empty());
    EXPECT_EQ(std::vector<std::uint8_t>(big->bytes.begin(), big->bytes.end()), bytes(2000, 9));
    // Timeouts and errors as recv.
    auto timed = UdpTransport::with_timeout(lo_transport(), Duration::from_millis(20));
    ASSERT_TRUE(timed.has_value());
    // recv_into reports timeouts the same way recv does.
    EXPECT_EQ(timed->recv_into(buffer).error(), RecvError::timeout());
}

TEST(UdpTransport, ARefusedPortDoesNotCostTheNextDatagram) {
    auto tx = lo_transport();
    const std::uint16_t port = free_port();
    const Locator dest = lo_locator(port);
    // The first send connects and succeeds; nobody listens, and the port
    // unreachable answer is left pending on the connected socket.
    ASSERT_TRUE(tx.send(dest, bytes(4)).has_value());
    // Gives the port-unreachable answer time to reach the connected socket before the next send.
    std::this_thread::sleep_for(20ms);
    // A peer comes back on that port: the pending error belongs to the old
    // datagram, and the new one still leaves, from the same cached socket.
    auto rx = UdpTransport::bind_v4_with_config(kLo, port, config(false));
    ASSERT_TRUE(rx.has_value());
    auto timed = UdpTransport::with_timeout(std::move(*rx), Duration::from_millis(500));
    ASSERT_TRUE(timed.has_value());
    const Counts before = Counts::now();
    ASSERT_TRUE(tx.send(dest, bytes(6, 3)).has_value());
    // The second send is a hit with one datagram, 6 bytes and no error, so the pending error was
    // not reported for it.
    EXPECT_EQ(Counts::now() - before, (Counts{1, 0, 6, 0, 0, 1, 0, 0}));
    EXPECT_EQ(cached_ports(tx), (std::vector<std::uint16_t>{port}));
    const auto got = timed->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(got->data.begin(), got->data.end()), bytes(6, 3));
}

TEST(UdpTransport, CacheBindFailureCountsOnlyTheMiss) {
    auto rx = lo_transport();
    auto other = lo_transport();
    auto tx = lo_transport();
    // One successful send first, so that nothing on the send path (the
    // sanitizer runtimes included) opens a descriptor for the first time
    // while none can be opened.
    ASSERT_TRUE(tx.send(other.local_locator(), bytes(4)).has_value());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 3;  // no descriptor above stdin/stdout/stderr can be opened
    const Counts before = Counts::now();
    // The limit is lowered only around the one send and restored before any expectation, so a
    // failing check cannot leave the process unable to open descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto r = tx.send(rx.local_locator(), bytes(4));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const Counts delta = Counts::now() - before;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SendError::io("udp connect-cache bind failed"));
    // Only the miss is counted; a failed bind of the cached socket is not counted as a send error.
    EXPECT_EQ(delta, (Counts{0, 0, 0, 0, 0, 0, 1, 0}));
}

TEST(UdpTransport, PoisonedCacheSendsWithoutCaching) {
    auto rx = lo_transport();
    auto tx = lo_transport();
    ASSERT_TRUE(tx.send(rx.local_locator(), bytes(4)).has_value());
    ASSERT_TRUE(rx.recv().has_value());
    // The destination was cached before poisoning, yet afterwards every send to it counts as a
    // miss.
    tx.poison_cache_for_testing();
    const Counts before = Counts::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tx.send(rx.local_locator(), bytes(4)).has_value());
        ASSERT_TRUE(rx.recv().has_value());
    }
    // Every send takes the miss path and nothing more is cached.
    EXPECT_EQ(Counts::now() - before, (Counts{3, 3, 12, 12, 0, 0, 3, 0}));
}

TEST(UdpTransport, ConcurrentSendersShareTheCache) {
    std::vector<UdpTransport> dests;
    for (int i = 0; i < 3; ++i) dests.push_back(lo_transport(config(), Duration::from_millis(200)));
    // Four threads send 150 datagrams each to three destinations through one transport with
    // capacity 2, so evictions happen while threads contend. Every send must succeed, and each
    // must count exactly one hit or one miss.
    auto tx = lo_transport(config(true, 2));  // evictions under contention
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::atomic<int> ok{0};
    const Counts before = Counts::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // (t + i) % 3 gives each thread a different starting destination.
                const auto& dest = dests[static_cast<std::size_t>((t + i) % 3)];
                if (tx.send(dest.local_locator(), bytes(32)).has_value()) ok.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    const Counts d = Counts::now() - before;
    EXPECT_EQ(ok.load(), kThreads * kPerThread);
    EXPECT_EQ(d.sent, static_cast<std::uint64_t>(kThreads * kPerThread));
    EXPECT_EQ(d.hits + d.misses, d.sent);
    EXPECT_LE(tx.cached_destinations().size(), 2u);
    // Everything arrives (loopback does not drop within the receive buffer).
    std::uint64_t received = 0;
    for (auto& dest : dests) {
        while (dest.recv().has_value()) ++received;
    }
    EXPECT_EQ(received, d.sent);
}

// Multicast: groups are joined on 127.0.0.1 and sent from a transport bound
// to 127.0.0.1, so the datagrams stay on the loopback interface.
constexpr Ipv4Address kGroupA{239, 255, 0, 77};
constexpr Ipv4Address kGroupB{239, 255, 0, 78};

// The group is joined on the loopback interface. The 200 ms timeout keeps checks that expect
// nothing short.
UdpTransport multicast_rx(const Ipv4Address& group, std::uint16_t port) {
    auto t = UdpTransport::bind_multicast_v4_with_config(group, port, kLo, config());
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    auto timed = UdpTransport::with_timeout(std::move(*t), Duration::from_millis(200));
    EXPECT_TRUE(timed.has_value());
    return std::move(*timed);
}

TEST(UdpTransport, MulticastSendAndReceive) {
    const std::uint16_t port = free_port();
    auto rx = multicast_rx(kGroupA, port);
    // A multicast transport reports the group and port as its locator, not the interface.
    EXPECT_EQ(rx.local_locator(), Locator::with_ipv4(LocatorKind::UdpV4, kGroupA, port));
    const int fd = rx.native_handle();
    // IP_MULTICAST_ALL is off, so the socket receives only groups it joined itself.
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL), 0);
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    for (const bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cache" : "no cache");
        auto tx = lo_transport(config(cache));
        const auto payload = bytes(900, 5);
        ASSERT_TRUE(tx.send(rx.local_locator(), payload).has_value());
        auto got = rx.recv();
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), payload.begin(), payload.end()));
        // The source is the loopback address in both cache modes.
        EXPECT_EQ(got->source.ipv4(), kLo);
    }
}

TEST(UdpTransport, TwoGroupsOnOnePortStayApart) {
    const std::uint16_t port = free_port();
    // Both sockets share one port, and each socket receives only the group it joined.
    auto a = multicast_rx(kGroupA, port);
    auto b = multicast_rx(kGroupB, port);
    auto tx = lo_transport();
    ASSERT_TRUE(tx.send(a.local_locator(), bytes(11)).has_value());
    ASSERT_TRUE(tx.send(b.local_locator(), bytes(22)).has_value());

    auto got_a = a.recv();
    ASSERT_TRUE(got_a.has_value());
    EXPECT_EQ(got_a->data.size(), 11u);
    auto got_b = b.recv();
    ASSERT_TRUE(got_b.has_value());
    EXPECT_EQ(got_b->data.size(), 22u);
    // Neither socket sees the other group's datagram.
    EXPECT_EQ(a.recv().error(), RecvError::timeout());
    EXPECT_EQ(b.recv().error(), RecvError::timeout());
}

TEST(UdpTransport, TwoSocketsOfOneGroupBothReceive) {
    const std::uint16_t port = free_port();
    auto a = multicast_rx(kGroupA, port);
    // Two sockets join the same group on the same port; reuse lets both bind, and each gets its
    // own copy.
    auto b = multicast_rx(kGroupA, port);
    auto tx = lo_transport();
    ASSERT_TRUE(tx.send(a.local_locator(), bytes(7)).has_value());
    EXPECT_TRUE(a.recv().has_value());
    EXPECT_TRUE(b.recv().has_value());
}

// Records the multicast bind's waits instead of sleeping; `on_wait` runs at
// each one (with the number of waits so far).
struct RecordedWaits {
    // The durations the bind asked to wait, in order.
    std::vector<Duration> waits;
    std::function<void(std::size_t)> on_wait;

    // The returned wait captures this, so the RecordedWaits must outlive the bind call.
    MulticastBindRetry retry() {
        MulticastBindRetry r;
        r.wait = [this](Duration d) {
            waits.push_back(d);
            if (on_wait) on_wait(waits.size());
        };
        return r;
    }
};

TEST(UdpTransport, MulticastBindFailsAtOnceOnOtherErrors) {
    // Not a multicast group: the join fails with an error that is not retried.
    RecordedWaits recorded;
    auto r = UdpTransport::bind_multicast_v4_with_config({127, 0, 0, 1}, free_port(), kLo, config(), recorded.retry());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_os());
    EXPECT_TRUE(recorded.waits.empty());
}

// A plain socket on 127.0.0.1:port without address reuse keeps the
// multicast socket's bind to 0.0.0.0:port failing with "address in use".
int hold_port(std::uint16_t port) {
    // The caller owns the returned descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

TEST(UdpTransport, MulticastBindRetriesAnAddressInUse) {
    const std::uint16_t port = free_port();
    int holder = hold_port(port);
    // Released during the wait after the second attempt.
    RecordedWaits recorded;
    // The holder closes during the second wait, so the third attempt binds. Exactly two waits are
    // recorded: 100 ms, then 300 ms.
    recorded.on_wait = [&](std::size_t n) {
        if (n == 2) {
            ::close(holder);
            holder = -1;
        }
    };
    auto r = UdpTransport::bind_multicast_v4_with_config(kGroupA, port, kLo, config(), recorded.retry());
    // Closes the holder if the callback never ran, so the port is released even when the bind
    // failed.
    if (holder >= 0) ::close(holder);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->local_locator(), Locator::with_ipv4(LocatorKind::UdpV4, kGroupA, port));
    EXPECT_EQ(recorded.waits, (std::vector<Duration>{Duration::from_millis(100), Duration::from_millis(300)}));
}

TEST(UdpTransport, MulticastBindGivesUpAfterFourAttempts) {
    const std::uint16_t port = free_port();
    // The holder stays open throughout. The bind makes four attempts with three waits between
    // them, then returns the last EADDRINUSE.
    const int holder = hold_port(port);
    RecordedWaits recorded;
    auto r = UdpTransport::bind_multicast_v4_with_config(kGroupA, port, kLo, config(), recorded.retry());
    ::close(holder);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_error(), EADDRINUSE);
    // Four attempts: a wait of 100, 300 and 700 ms between them.
    EXPECT_EQ(recorded.waits, (std::vector<Duration>{Duration::from_millis(100), Duration::from_millis(300),
                                                     Duration::from_millis(700)}));
}

TEST(UdpTransport, MulticastBindWaitsForRealByDefault) {
    // No wait function is set, so the bind really sleeps. Three 5 ms backoffs make the failed call
    // take at least 15 ms.
    MulticastBindRetry retry;
    retry.backoff = {Duration::from_millis(5), Duration::from_millis(5), Duration::from_millis(5)};
    const std::uint16_t port = free_port();
    const int holder = hold_port(port);
    const auto start = std::chrono::steady_clock::now();
    auto r = UdpTransport::bind_multicast_v4_with_config(kGroupA, port, kLo, config(), retry);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(holder);
    ASSERT_FALSE(r.has_value());
    EXPECT_GE(took, 15ms);
    EXPECT_LT(took, 3s);
}

TEST(UdpTransport, CountersAreRegisteredWithTheirHelpTexts) {
    auto rx = lo_transport();
    auto tx = lo_transport();
    // One round trip ensures the counters are registered before the registry is read.
    ASSERT_TRUE(tx.send(rx.local_locator(), bytes(1)).has_value());
    ASSERT_TRUE(rx.recv().has_value());
    using kaldrin::monitor::DEFAULT_REGISTRY;
    using kaldrin::monitor::Labels;
    const std::vector<std::pair<const char*, const char*>> help = {
        {"dds_transport_packets_sent_total", "RTPS packets sent (kaldrin-monitor-1.1 §2.1)"},
        {"dds_transport_packets_received_total", "RTPS packets received (kaldrin-monitor-1.1 §2.1)"},
        {"dds_transport_bytes_sent_total", "Bytes sent (kaldrin-monitor-1.1 §2.1)"},
        {"dds_transport_bytes_received_total", "Bytes received (kaldrin-monitor-1.1 §2.1)"},
        {"dds_transport_send_errors_total", "Send errors (kaldrin-monitor-1.1 §2.1)"},
    };
    // The five general counters carry help texts; the three cache counters carry none.
    for (const auto& [name, text] : help) {
        EXPECT_EQ(DEFAULT_REGISTRY->help(name), std::optional<std::string_view>(text)) << name;
    }
    for (const char* name :
         {"dds_transport_udp_connected_cache_hits_total", "dds_transport_udp_connected_cache_misses_total",
          "dds_transport_udp_connected_cache_evictions_total"}) {
        EXPECT_EQ(DEFAULT_REGISTRY->help(name), std::nullopt) << name;
    }
    const auto& c = kaldrin::transport::udp_counters();
    const Labels udp = Labels{}.with("transport", "udp");
    // The registry returns the very counter objects udp_counters() holds. send_errors is keyed by
    // both the transport and the error_kind labels.
    EXPECT_EQ(DEFAULT_REGISTRY->counter("dds_transport_packets_sent_total", udp), c.packets_sent);
    EXPECT_EQ(DEFAULT_REGISTRY->counter("dds_transport_bytes_received_total", udp), c.bytes_received);
    EXPECT_EQ(DEFAULT_REGISTRY->counter("dds_transport_send_errors_total",
                                        Labels{}.with("transport", "udp").with("error_kind", "io")),
              c.send_errors);
    EXPECT_EQ(DEFAULT_REGISTRY->counter("dds_transport_udp_connected_cache_evictions_total", udp), c.cache_evictions);
}

// --- descriptors and options of the cached sockets ---------------------------

// The descriptors open in this process.
std::vector<int> open_fds() {
    std::vector<int> out;
    // Reading /proc/self/fd opens a descriptor for the directory itself. It is skipped, as are the
    // dot entries, so the list holds only descriptors open outside this call.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return out;
    }
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) out.push_back(fd);
    }
    ::closedir(dir);
    return out;
}

// The sockets of this process connected to an IPv4 locator: the cached
// sockets of the transports, found without looking inside them.
std::vector<int> sockets_connected_to(const Locator& l) {
    std::vector<int> out;
    for (const int fd : open_fds()) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // getpeername succeeds only on connected sockets, so other descriptors are skipped, and so
        // are IPv6 peers.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
        sockaddr_in sa;
        std::memcpy(&sa, &ss, sizeof sa);
        Ipv4Address a;
        std::memcpy(a.data(), &sa.sin_addr, 4);
        // Matches both the peer address and the peer port against the locator.
        if (a == l.ipv4() && ntohs(sa.sin_port) == l.port) out.push_back(fd);
    }
    return out;
}

TEST(UdpTransport, CachedSocketsAreClosedByEvictionAndDestruction) {
    auto a = lo_transport();
    auto b = lo_transport();
    auto c = lo_transport();
    // Taken after the three receivers are bound, so only descriptors of tx change the count.
    const std::size_t baseline = open_fds().size();
    {
        auto tx = lo_transport(config(true, 2));
        // Binding tx adds one descriptor, and each miss adds one connected socket.
        EXPECT_EQ(open_fds().size(), baseline + 1);  // the bound socket only
        for (auto* dest : {&a, &b}) ASSERT_TRUE(tx.send(dest->local_locator(), bytes(4)).has_value());
        EXPECT_EQ(open_fds().size(), baseline + 3);
        EXPECT_EQ(sockets_connected_to(a.local_locator()).size(), 1u);
        // C evicts A: its socket is closed, not only forgotten.
        ASSERT_TRUE(tx.send(c.local_locator(), bytes(4)).has_value());
        // Evicting A closes its socket while C's opens, so the total stays at baseline + 3.
        EXPECT_EQ(open_fds().size(), baseline + 3);
        EXPECT_TRUE(sockets_connected_to(a.local_locator()).empty());
        EXPECT_EQ(sockets_connected_to(c.local_locator()).size(), 1u);
        // A hit opens nothing.
        ASSERT_TRUE(tx.send(c.local_locator(), bytes(4)).has_value());
        EXPECT_EQ(open_fds().size(), baseline + 3);
    }
    // The last holder gone: the bound socket and every cached one are closed.
    EXPECT_EQ(open_fds().size(), baseline);
    EXPECT_TRUE(sockets_connected_to(b.local_locator()).empty());
    EXPECT_TRUE(sockets_connected_to(c.local_locator()).empty());
}

TEST(UdpTransport, FailedStepsLeaveNoDescriptorBehind) {
    // Counts descriptors around the failing paths: a failed connect, a poisoned cache, failed
    // binds and a refused timeout.
    const std::size_t baseline = open_fds().size();
    {
        auto tx = lo_transport();
        // The connect of the miss path fails: its new socket is closed.
        EXPECT_EQ(tx.send(Locator::udpv4(255, 255, 255, 255, 9), bytes(4)).error(),
                  SendError::io("udp connect failed"));
        // The failed connect closed the socket the miss had just opened, leaving only the bound
        // one.
        EXPECT_EQ(open_fds().size(), baseline + 1);
        // A poisoned cache: the socket of each send is closed after it.
        auto rx = lo_transport();
        tx.poison_cache_for_testing();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(rx.local_locator(), bytes(4)).has_value());
        // baseline + 2 is the bound sockets of tx and rx; each poisoned send closed its connected
        // socket.
        EXPECT_EQ(open_fds().size(), baseline + 2);
        EXPECT_TRUE(sockets_connected_to(rx.local_locator()).empty());
        EXPECT_TRUE(tx.cached_destinations().empty());
    }
    EXPECT_EQ(open_fds().size(), baseline);

    // A failed bind and a refused timeout close their socket.
    auto first = lo_transport();
    // Three failing binds: a port in use without reuse, a reuse bind against a socket that did not
    // set reuse, and a multicast join of a non-group address. None leaves a descriptor behind.
    EXPECT_FALSE(UdpTransport::bind_v4_with_config(kLo, port_of(first), config()).has_value());
    EXPECT_FALSE(UdpTransport::bind_v4_reuse_with_config(kLo, port_of(first), config()).has_value());
    EXPECT_FALSE(UdpTransport::bind_multicast_v4_with_config(kLo, free_port(), kLo, config()).has_value());
    EXPECT_EQ(open_fds().size(), baseline + 1);
    auto second = UdpTransport::bind_v4_with_config(kLo, 0, config());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(open_fds().size(), baseline + 2);
    // The refused timeout consumes second and closes its socket.
    EXPECT_FALSE(UdpTransport::with_timeout(std::move(*second), Duration::zero()).has_value());
    EXPECT_EQ(open_fds().size(), baseline + 1);
}

// cache_send_buffer sets SO_SNDBUF on each cached connected socket, doubled on Linux, while
// nullopt leaves the system value. The bound socket keeps the system's send buffer either way.
TEST(UdpTransport, CachedSocketsTakeTheConfiguredSendBuffer) {
    const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int system_default = int_option(plain, SOL_SOCKET, SO_SNDBUF);
    ::close(plain);

    struct Case {
        std::optional<std::uint64_t> sndbuf;
        int expected;
    };
    const std::vector<Case> cases = {
        {8192, 2 * 8192},  // Linux doubles the value asked
        {std::nullopt, system_default},
    };
    auto rx = lo_transport();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sndbuf ? std::to_string(*c.sndbuf) : "system default");
        UdpTransportConfig cfg = config();
        cfg.cache_send_buffer = c.sndbuf;
        auto tx = lo_transport(cfg);
        ASSERT_TRUE(tx.send(rx.local_locator(), bytes(4)).has_value());
        ASSERT_TRUE(rx.recv().has_value());
        // Exactly one socket of the process is connected to rx, so it must be tx's cached one.
        const auto fds = sockets_connected_to(rx.local_locator());
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_EQ(int_option(fds[0], SOL_SOCKET, SO_SNDBUF), c.expected);
        // The bound socket keeps the system's send buffer.
        EXPECT_EQ(int_option(tx.native_handle(), SOL_SOCKET, SO_SNDBUF), system_default);
    }
}

TEST(UdpTransport, CachedMulticastSocketsSendFromTheBoundInterface) {
    const std::uint16_t port = free_port();
    auto rx = multicast_rx(kGroupA, port);
    auto tx = lo_transport();
    // A multicast group is cached as a destination like any other.
    ASSERT_TRUE(tx.send(rx.local_locator(), bytes(6)).has_value());
    ASSERT_TRUE(rx.recv().has_value());
    // Multicast destinations are cached like any other.
    ASSERT_EQ(tx.cached_destinations().size(), 1u);
    EXPECT_EQ(tx.cached_destinations()[0].ipv4(), kGroupA);
    const auto fds = sockets_connected_to(rx.local_locator());
    ASSERT_EQ(fds.size(), 1u);
    in_addr mc_if{};
    socklen_t len = sizeof mc_if;
    // The cached socket sends from the loopback interface, as the bound socket does.
    ASSERT_EQ(::getsockopt(fds[0], IPPROTO_IP, IP_MULTICAST_IF, &mc_if, &len), 0);
    EXPECT_EQ(mc_if.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(UdpTransport, ReuseSocketGetsNoReceiveBufferOrDontRoute) {
    const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int system_rcvbuf = int_option(plain, SOL_SOCKET, SO_RCVBUF);
    ::close(plain);
    UdpTransportConfig cfg = config();
    cfg.recv_buffer = 8192;
    cfg.dont_route = true;
    // A reuse bind ignores recv_buffer and dont_route but still builds the cache.
    auto t = UdpTransport::bind_v4_reuse_with_config(kLo, 0, cfg);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    EXPECT_EQ(int_option(t->native_handle(), SOL_SOCKET, SO_RCVBUF), system_rcvbuf);
    EXPECT_EQ(int_option(t->native_handle(), SOL_SOCKET, SO_DONTROUTE), 0);
    EXPECT_EQ(t->local_locator().ipv4(), kLo);
    EXPECT_TRUE(t->has_cache());
}

// Sets environment variables for one scope.
class ScopedEnv {
public:
    // Keeps only the pointer to name, so callers pass string literals that outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) { EXPECT_EQ(::setenv(name, value, 1), 0); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

TEST(UdpTransport, BindsWithoutConfigReadTheEnvironment) {
    const struct {
        const char* value;
        bool cache;
    } enable_cases[] = {{"0", false}, {"00", true}, {"no", true}, {"", true}};
    // The three bind functions that take no config read KALDRIN_UDP_CACHE_ENABLE when called, with
    // the same rules as from_env.
    for (const auto& c : enable_cases) {
        SCOPED_TRACE(std::string("KALDRIN_UDP_CACHE_ENABLE «") + c.value + "»");
        const ScopedEnv env("KALDRIN_UDP_CACHE_ENABLE", c.value);
        auto plain = UdpTransport::bind_v4(kLo, 0);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->has_cache(), c.cache);
        auto reuse = UdpTransport::bind_v4_reuse(kLo, 0);
        ASSERT_TRUE(reuse.has_value());
        EXPECT_EQ(reuse->has_cache(), c.cache);
        auto mc = UdpTransport::bind_multicast_v4(kGroupA, free_port(), kLo);
        ASSERT_TRUE(mc.has_value()) << mc.error().to_string();
        EXPECT_EQ(mc->has_cache(), c.cache);
    }

    // The receive buffer: 0 keeps the system's, a value with a letter gives
    // the default, which is what an unset variable gives.
    const int plain_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int system_rcvbuf = int_option(plain_fd, SOL_SOCKET, SO_RCVBUF);
    ::close(plain_fd);
    auto unset = UdpTransport::bind_v4(kLo, 0);
    ASSERT_TRUE(unset.has_value());
    const int default_rcvbuf = int_option(unset->native_handle(), SOL_SOCKET, SO_RCVBUF);
    // The built-in receive buffer default differs from the system's, so the "4k" case cannot pass
    // by accident through the "0" path.
    EXPECT_NE(default_rcvbuf, system_rcvbuf);
    const struct {
        const char* value;
        int rcvbuf;
    } rcv_cases[] = {{"0", system_rcvbuf}, {"4096", 2 * 4096}, {"4k", default_rcvbuf}, {"+8192", 2 * 8192}};
    for (const auto& c : rcv_cases) {
        SCOPED_TRACE(std::string("KALDRIN_UDP_RCVBUF «") + c.value + "»");
        const ScopedEnv env("KALDRIN_UDP_RCVBUF", c.value);
        auto t = UdpTransport::bind_v4(kLo, 0);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(int_option(t->native_handle(), SOL_SOCKET, SO_RCVBUF), c.rcvbuf);
    }

    // The largest capacity still binds, and the cache works.
    {
        // The largest capacity from the environment still binds, and a send afterwards is cached.
        const ScopedEnv env("KALDRIN_UDP_CACHE_MAX", "18446744073709551615");
        auto t = UdpTransport::bind_v4(kLo, 0);
        ASSERT_TRUE(t.has_value()) << t.error().to_string();
        auto rx = lo_transport();
        ASSERT_TRUE(t->send(rx.local_locator(), bytes(4)).has_value());
        ASSERT_TRUE(rx.recv().has_value());
        EXPECT_EQ(t->cached_destinations().size(), 1u);
    }
    {
        // "1" in the environment sets SO_DONTROUTE on a bind without config.
        const ScopedEnv env("KALDRIN_UDP_DONTROUTE", "1");
        auto t = UdpTransport::bind_v4(kLo, 0);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(int_option(t->native_handle(), SOL_SOCKET, SO_DONTROUTE), 1);
    }
}

}  // namespace
