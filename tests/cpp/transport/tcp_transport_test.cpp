// Socket tests of the TCP transport. Run inside a private network namespace
// (scripts/netns-run); they connect only to 127.0.0.1 and ::1.
#include "transport/tcp/tcp_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/thread.hpp"
#include "transport/tcp/metrics.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kaldrin::foundation::Ipv4Address;
using kaldrin::foundation::Ipv6Address;
using kaldrin::foundation::NamedThread;
using kaldrin::transport::encode_frame_header;
using kaldrin::transport::FramingError;
using kaldrin::transport::handshake_request;
using kaldrin::transport::handshake_response;
using kaldrin::transport::HandshakeBytes;
using kaldrin::transport::HandshakeError;
using kaldrin::transport::IoError;
using kaldrin::transport::Locator;
using kaldrin::transport::LocatorKind;
using kaldrin::transport::ReceivedDatagram;
using kaldrin::transport::RecvError;
using kaldrin::transport::RejectReason;
using kaldrin::transport::SendError;
using kaldrin::transport::SocketAddress;
using kaldrin::transport::TCP_INBOUND_MAX_BYTES;
using kaldrin::transport::TCP_INBOUND_MAX_DATAGRAMS;
using kaldrin::transport::TCP_MAX_FRAME_PAYLOAD;
using kaldrin::transport::tcp_counters;
using kaldrin::transport::TcpServeLimits;
using kaldrin::transport::TcpTransport;
using kaldrin::transport::TcpTransportError;

using Bytes = std::vector<std::uint8_t>;

// Every IPv4 locator, listener and dead port in these tests uses this address; kLo6 is the IPv6
// loopback written as sixteen bytes with only the last one set.
constexpr Ipv4Address kLo{127, 0, 0, 1};
constexpr Ipv6Address kLo6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The single error that send returns for every connecting-side failure below: a refused connect, a
// refused or unanswered handshake, a stalled write, and a send held back by back-off.
const SendError WRITE_FAILED = SendError::io("tcp write failed");

// Fills n bytes from the seed, truncated to 8 bits: v[i] = seed*31 + i*7. For seed 1 that gives
// 31, 38, 45, and so on. Payloads with different seeds differ from the first byte on, so a frame
// delivered to the wrong place or out of order fails the comparison.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return v;
}

// Copies the received payload into a Bytes so that gtest can compare it directly with what was
// sent.
Bytes to_vec(const ReceivedDatagram& d) { return Bytes(d.data.begin(), d.data.end()); }

// Port 0 lets the kernel choose a free port. local_locator() then reports the chosen one. A bind
// failure is reported with the error's text.
std::shared_ptr<TcpTransport> lo4() {
    auto t = TcpTransport::bind_v4(kLo, 0);
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    return *t;
}

// The IPv6 twin of lo4, bound to ::1 on a kernel-chosen port.
std::shared_ptr<TcpTransport> lo6() {
    auto t = TcpTransport::bind_v6(kLo6, 0);
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    return *t;
}

// A transport with its accept loop running on the thread the runtime uses.
struct Served {
    // Shared with the accept thread, which holds its own reference until it exits (see
    // AcceptThreadStopsWithinASecond).
    std::shared_ptr<TcpTransport> transport;
    // Held through a shared_ptr so that the flag outlives this object for as long as the accept
    // thread still reads it.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Empty when start_accept_thread fails; the constructor records that as a test failure.
    std::optional<NamedThread> thread;

    // The accept loop starts here, so connections to locator() are served as soon as the object
    // exists.
    explicit Served(std::shared_ptr<TcpTransport> t) : transport(std::move(t)) {
        thread = kaldrin::transport::start_accept_thread(transport, stop);
        EXPECT_TRUE(thread.has_value());
    }
    // Sets the flag before joining. Without the store, join would wait on a loop that never ends.
    // The loop closes its served connections on the way out, which ReconnectsAfterThePeerGoesAway
    // relies on.
    ~Served() {
        stop->store(true);
        if (thread) thread->join();
    }
    Locator locator() const { return transport->local_locator(); }
};

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    // Checks pred every 2 ms. The final call after the deadline lets a condition that becomes true
    // at the last moment still count.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// Tcpv6 locators keep their full 16-byte address. Every other kind is read as IPv4 through ipv4().
// The port is cut to 16 bits, so callers pass only locators of real ports.
SocketAddress address_of(const Locator& l) {
    return l.kind == LocatorKind::Tcpv6 ? SocketAddress::v6_addr(l.address, static_cast<std::uint16_t>(l.port))
                                        : SocketAddress::v4_addr(l.ipv4(), static_cast<std::uint16_t>(l.port));
}

// A plain TCP socket, for playing a peer that does not follow the rules.
struct RawSocket {
    // -1 means no socket. Both the destructor and close() test for it, so the descriptor is closed
    // at most once.
    int fd = -1;
    RawSocket() = default;
    explicit RawSocket(int f) : fd(f) {}
    // The source is left at -1, so only the new object closes the descriptor.
    RawSocket(RawSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    // Swapping hands the old descriptor to the moved-from object, which closes it when destroyed.
    RawSocket& operator=(RawSocket&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
    // Lets a test end the stream at a chosen point, for example to make the transport read
    // end-of-stream, while the object is still in scope.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // send may take fewer bytes than offered, so the loop continues from `at` until all are
    // written. MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
    // SIGPIPE in the test process. Zero or an error yields false.
    bool write(std::span<const std::uint8_t> b) const {
        std::size_t at = 0;
        while (at < b.size()) {
            const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Sends the length header and the payload as two writes. The receiver sees one byte stream, so
    // the split is invisible to it.
    bool write_frame(const Bytes& payload) const {
        const auto h = encode_frame_header(static_cast<std::uint32_t>(payload.size()));
        return write(h) && write(payload);
    }
    // Reads up to n bytes, waiting at most `limit` in all; stops early at
    // the end of the stream.
    Bytes read(std::size_t n, std::chrono::milliseconds limit = 3s) const {
        Bytes out;
        const auto end = Clock::now() + limit;
        while (out.size() < n && Clock::now() < end) {
            // Each poll waits at most 20 ms, so the overall limit is checked often. A poll timeout
            // or error just repeats the loop.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buf[256];
            // Never asks for more than the bytes still wanted. Bytes after the first n, such as
            // frames after a 16-byte handshake, stay in the socket for later reads.
            const ssize_t got = ::recv(fd, buf, std::min(n - out.size(), sizeof buf), 0);
            // Zero is the peer's orderly close; a negative value is an error. Either ends the read
            // with what has arrived so far.
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // True when the peer closed the connection within `limit`.
    bool closed_by_peer(std::chrono::milliseconds limit = 3s) const {
        // Any data that arrives is read and discarded. Only an orderly close (0) or a reset
        // counts. Called with a short limit, such as 50 ms, a false result shows that the
        // connection is still open.
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t b;
            const ssize_t got = ::recv(fd, &b, 1, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }
};

// A plain blocking connect with no handshake. The transport's listening socket completes it in the
// kernel before any accept_one runs, so this works even when no accept loop is running.
RawSocket raw_connect(const Locator& to) {
    const SocketAddress a = address_of(to);
    // The address family follows the locator, so the same helper serves both the TCPv4 and the
    // TCPv6 transports.
    const int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    const auto native = kaldrin::transport::to_native(a);
    EXPECT_EQ(::connect(fd, native.get(), native.len), 0) << std::strerror(errno);
    return RawSocket(fd);
}

// A peer that completes the handshake.
RawSocket raw_handshaken(const Locator& to) {
    // Sends the request and expects exactly the 16-byte accept response (handshake_response with
    // no reject reason). Frames written afterwards are parsed as frames.
    RawSocket s = raw_connect(to);
    EXPECT_TRUE(s.write(handshake_request()));
    const Bytes resp = s.read(16);
    const auto accept = handshake_response(std::nullopt);
    EXPECT_EQ(resp, Bytes(accept.begin(), accept.end()));
    return s;
}

// A plain listener on 127.0.0.1 that plays the accepting side by hand.
struct RawListener {
    // fd and port are set once in the constructor. port is the kernel-chosen port that getsockname
    // reports after binding port 0.
    int fd = -1;
    std::uint16_t port = 0;
    // The backlog defaults to 16. BlackHoledConnectCostsAtMost2s passes 0 to get a listener whose
    // queue fills at once.
    explicit RawListener(int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~RawListener() { ::close(fd); }
    Locator locator() const { return Locator::with_ipv4(LocatorKind::Tcpv4, kLo, port); }
    // The next connection, waiting at most `limit`.
    std::optional<RawSocket> accept(std::chrono::milliseconds limit = 3s) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        return RawSocket(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, never listening,
// so no other test takes it meanwhile).
struct DeadPort {
    // The port stays bound without listen(), so connects to it are refused and the kernel does not
    // hand the port to another socket while this object lives.
    int fd;
    std::uint16_t port;
    DeadPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~DeadPort() { ::close(fd); }
    // A Tcpv4 locator for the refused port, used both as a send destination and through address_of
    // as a peer-pool key.
    Locator locator() const { return Locator::with_ipv4(LocatorKind::Tcpv4, kLo, port); }
};

// Runs accept_one until it reports an error or `limit` passes.
std::optional<TcpTransportError> next_accept_error(TcpTransport& t, std::chrono::milliseconds limit = 4s) {
    // The flag is never set. It only satisfies accept_one's signature. Successful results are
    // ignored and the loop keeps calling until the first error. The calling thread does all the
    // accepting, so tests using this helper run without an accept thread.
    std::atomic<bool> stop{false};
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        auto r = t.accept_one(stop);
        if (!r) return r.error();
    }
    return std::nullopt;
}

// --- binding ------------------------------------------------------------------

TEST(TcpTransport, BindsV4AndV6) {
    // Each family is checked on its own transport, bound to loopback on a kernel-chosen port.
    auto v4 = lo4();
    EXPECT_EQ(v4->local_locator().kind, LocatorKind::Tcpv4);
    EXPECT_EQ(v4->local_locator().ipv4(), kLo);
    EXPECT_NE(v4->local_locator().port, 0u);
    // A transport bound to one address reports exactly that one locator.
    EXPECT_EQ(v4->local_locators(), std::vector<Locator>{v4->local_locator()});
    auto v6 = lo6();
    EXPECT_EQ(v6->local_locator().kind, LocatorKind::Tcpv6);
    EXPECT_EQ(v6->local_locator().address, kLo6);
    // A port in use is an operating-system error.
    auto again = TcpTransport::bind_v4(kLo, static_cast<std::uint16_t>(v4->local_locator().port));
    // v4 still holds the port, so the second bind must fail with the operating system's
    // EADDRINUSE, not some other kind.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), TcpTransportError::Kind::Bind);
    EXPECT_EQ(again.error().os_error(), EADDRINUSE);
}

// --- exchanging datagrams -----------------------------------------------------

TEST(TcpTransport, TwoTransportsExchangeDatagrams) {
    // The same exchange runs once over IPv4 and once over IPv6, each with fresh transports.
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "TCPv6" : "TCPv4");
        Served a(v6 ? lo6() : lo4());
        Served b(v6 ? lo6() : lo4());
        const LocatorKind kind = v6 ? LocatorKind::Tcpv6 : LocatorKind::Tcpv4;
        // The payloads cover one byte, the empty payload, and 1500, 200000 and 64000 bytes. All
        // are sent both ways before anything is received. The five frames per side fit the inbound
        // queue, so none are dropped.
        const std::vector<Bytes> payloads = {
            pattern(1, 1), {}, pattern(1500, 2), pattern(200000, 3), pattern(64000, 4)};
        for (const auto& p : payloads) {
            ASSERT_TRUE(a.transport->send(b.locator(), p).has_value());
            ASSERT_TRUE(b.transport->send(a.locator(), p).has_value());
        }
        // Each side must receive the five payloads in the order they were sent, since each
        // direction uses one connection.
        for (auto* rx : {&a, &b}) {
            for (const auto& p : payloads) {
                auto d = rx->transport->recv();
                ASSERT_TRUE(d.has_value()) << d.error().to_string();
                EXPECT_EQ(to_vec(*d), p);
                EXPECT_EQ(d->source.kind, kind);
                if (v6) {
                    EXPECT_EQ(d->source.address, kLo6);
                } else {
                    EXPECT_EQ(d->source.ipv4(), kLo);
                }
                // The sender's connection comes from an ephemeral port, not its listener.
                EXPECT_NE(d->source.port, 0u);
            }
        }
        // One connection per direction, kept for later sends.
        const auto status = a.transport->peer_status(address_of(b.locator()));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->connected);
        // A successful connect leaves no back-off. served_connections counts b's one outbound
        // connection into a.
        EXPECT_EQ(status->backoff_ms, 0u);
        EXPECT_EQ(a.transport->served_connections(), 1u);
    }
}

TEST(TcpTransport, RecvTimesOutAfterAboutASecond) {
    auto t = lo4();
    const auto start = Clock::now();
    // With nothing sent, recv waits about one second and then reports a timeout. The 950 to 1500
    // ms window allows for scheduling delays.
    const auto r = t->recv();
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RecvError::timeout());
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 1500ms);
}

TEST(TcpTransport, SendRefusesOtherKindsAndLargePorts) {
    auto t = lo4();
    const Bytes p = pattern(8, 1);
    struct Case {
        Locator dest;
        SendError error;
    };
    // Ports above 65535 (70000 and 65536) fail as i/o errors. Any non-TCP kind is unsupported,
    // whatever its address.
    const Case cases[] = {
        {Locator::with_ipv4(LocatorKind::Tcpv4, kLo, 70000), SendError::io("tcp locator port > u16::MAX")},
        {Locator::with_ipv6(LocatorKind::Tcpv6, kLo6, 65536), SendError::io("tcp locator port > u16::MAX")},
        {Locator::with_ipv4(LocatorKind::UdpV4, kLo, 7400), SendError::unsupported_locator()},
        {Locator::with_ipv6(LocatorKind::UdpV6, kLo6, 7400), SendError::unsupported_locator()},
        {Locator::with_ipv4(LocatorKind::Shm, kLo, 7400), SendError::unsupported_locator()},
        {Locator::with_ipv4(LocatorKind::Invalid, kLo, 7400), SendError::unsupported_locator()},
    };
    for (const auto& c : cases) {
        const auto r = t->send(c.dest, p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    // None of the refused sends created a peer entry. They fail before the peer pool is touched.
    EXPECT_TRUE(t->peer_addresses().empty());
}

TEST(TcpTransport, OversizePayloadClosesTheConnection) {
    Served rx(lo4());
    auto tx = lo4();
    // One byte over the frame limit. The expected error below shows the limit is 16777216 bytes
    // (16 MiB), so this is 16777217 bytes.
    const Bytes big(TCP_MAX_FRAME_PAYLOAD + 1, 0x11);
    const auto r = tx->send(rx.locator(), big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SendError::payload_too_large(16777217, 16777216));
    EXPECT_EQ(r.error().to_string(), "PayloadTooLarge { size: 16777217, limit: 16777216 }");
    // The connection was made, then dropped, and the destination backs off.
    const auto status = tx->peer_status(address_of(rx.locator()));
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->connected);
    EXPECT_EQ(status->backoff_ms, 50u);
    EXPECT_TRUE(eventually([&] { return rx.transport->served_connections() == 0; }));
    // Nothing of it arrived; the largest frame itself goes through.
    std::this_thread::sleep_for(60ms);
    // Exactly TCP_MAX_FRAME_PAYLOAD bytes is still accepted and delivered whole, so the limit is
    // inclusive.
    const Bytes max(TCP_MAX_FRAME_PAYLOAD, 0x22);
    ASSERT_TRUE(tx->send(rx.locator(), max).has_value());
    auto d = rx.transport->recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data.size(), TCP_MAX_FRAME_PAYLOAD);
}

// --- the accepting side -------------------------------------------------------

TEST(TcpTransport, AcceptingSideAnswersHandshakesOnTheWire) {
    auto t = lo4();
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::vector<TcpTransportError> errors;
    // accept_one runs on a plain thread here so that each failure can be recorded. errors is read
    // only after the join, so the two threads never touch it at the same time.
    std::thread loop([&] {
        while (!done) {
            auto r = t->accept_one(stop);
            if (!r) errors.push_back(r.error());
        }
    });
    {
        // Version 1.0 with arbitrary trailing bytes is accepted.
        RawSocket s = raw_connect(t->local_locator());
        HandshakeBytes req = handshake_request();
        // Bytes 6 to 15 are overwritten. The accept response still comes, so the transport does
        // not compare them.
        for (std::size_t i = 6; i < 16; ++i) req[i] = static_cast<std::uint8_t>(0xA0 + i);
        ASSERT_TRUE(s.write(req));
        const auto want = handshake_response(std::nullopt);
        EXPECT_EQ(s.read(16), Bytes(want.begin(), want.end()));
        ASSERT_TRUE(s.write_frame(pattern(10, 1)));
        auto d = t->recv();
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(to_vec(*d), pattern(10, 1));
    }
    {
        // Version 2.0 is refused with reason 1 and the connection closed.
        RawSocket s = raw_connect(t->local_locator());
        HandshakeBytes req = handshake_request();
        // Only byte 4 differs from a valid request. That alone leads to the refusal below.
        req[4] = 2;
        ASSERT_TRUE(s.write(req));
        const Bytes want = {'K', 'L', 'A', '-', 1, 0, 1, 0x0F, 0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(s.read(16), want);
        EXPECT_TRUE(s.closed_by_peer());
    }
    {
        // A foreign magic gets no response at all.
        RawSocket s = raw_connect(t->local_locator());
        // Its first four bytes reappear in the bad_magic error recorded below.
        const Bytes req = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'};
        ASSERT_TRUE(s.write(req));
        EXPECT_TRUE(s.read(16).empty());
        EXPECT_TRUE(s.closed_by_peer());
    }
    done = true;
    loop.join();
    // The accepted connection produced no error. The two rejected ones produced one each, in the
    // order they were tried.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], TcpTransportError::handshake(HandshakeError::rejected(RejectReason::VersionMismatch)));
    EXPECT_EQ(errors[1], TcpTransportError::handshake(HandshakeError::bad_magic({'G', 'E', 'T', ' '})));
}

TEST(TcpTransport, SilentClientTimesOutAndOthersAreServedMeanwhile) {
    Served rx(lo4());
    // Connects and never says anything.
    RawSocket silent = raw_connect(rx.locator());
    auto tx = lo4();
    const auto start = Clock::now();
    ASSERT_TRUE(tx->send(rx.locator(), pattern(100, 1)).has_value());
    auto d = rx.transport->recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_vec(*d), pattern(100, 1));
    // tx's handshake and frame complete in under 500 ms, so the silent connection does not block
    // other handshakes.
    EXPECT_LT(Clock::now() - start, 500ms);
    // The silent one is let go after 200 ms without progress.
    EXPECT_TRUE(silent.closed_by_peer(1s));
}

TEST(TcpTransport, SlowHandshakeFailsTheTimeBudget) {
    auto t = lo4();
    RawSocket s = raw_connect(t->local_locator());
    std::thread drip([&] {
        // 16 bytes, one every 150 ms: no single read waits 200 ms, the whole
        // takes 2.25 s.
        const auto req = handshake_request();
        // If the transport closes the connection early, the write fails and the thread stops
        // instead of dripping into a closed socket.
        for (const auto b : req) {
            if (!s.write(std::span<const std::uint8_t>(&b, 1))) return;
            std::this_thread::sleep_for(150ms);
        }
    });
    // Four seconds is well past the 2.25 s the drip needs, so the budget error is certain to
    // appear first.
    const auto err = next_accept_error(*t, 4s);
    drip.join();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->to_string(), "handshake i/o error: handshake exceeded total budget (slow-loris)");
    // The connection was never counted as served.
    EXPECT_EQ(t->served_connections(), 0u);
}

TEST(TcpTransport, StalledHandshakeFailsAfter200ms) {
    auto t = lo4();
    RawSocket s = raw_connect(t->local_locator());
    const auto req = handshake_request();
    // Five of the sixteen request bytes are sent, then nothing more.
    ASSERT_TRUE(s.write(std::span<const std::uint8_t>(req.data(), 5)));
    const auto start = Clock::now();
    const auto err = next_accept_error(*t, 2s);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), TcpTransportError::Kind::Handshake);
    EXPECT_EQ(err->handshake_error().kind, HandshakeError::Kind::Io);
    EXPECT_TRUE(err->handshake_error().io.timed_out());
    // The timeout comes after one wait without progress, far under the 600 ms bound, not after the
    // whole handshake budget.
    EXPECT_LT(Clock::now() - start, 600ms);
}

TEST(TcpTransport, PeerClosingMidFrameLosesOnlyThatFrame) {
    Served rx(lo4());
    {
        // Each block ends with the RawSocket's destructor, which closes the connection in the
        // middle of a frame.
        RawSocket s = raw_handshaken(rx.locator());
        ASSERT_TRUE(s.write_frame(pattern(40, 1)));
        // A frame announced at 16 MiB of which only 1000 bytes come.
        ASSERT_TRUE(s.write(encode_frame_header(TCP_MAX_FRAME_PAYLOAD)));
        ASSERT_TRUE(s.write(pattern(1000, 2)));
    }
    {
        // The same in the middle of a header.
        RawSocket s = raw_handshaken(rx.locator());
        ASSERT_TRUE(s.write_frame(pattern(41, 3)));
        const auto h = encode_frame_header(10);
        // Two bytes of a header, then the close: the frame's length is never known.
        ASSERT_TRUE(s.write(std::span<const std::uint8_t>(h.data(), 2)));
    }
    std::vector<Bytes> got;
    for (int i = 0; i < 2; ++i) {
        auto d = rx.transport->recv();
        ASSERT_TRUE(d.has_value());
        got.push_back(to_vec(*d));
    }
    // Only the two complete frames arrive. The truncated ones are dropped without a trace in the
    // queue.
    EXPECT_EQ(got, (std::vector<Bytes>{pattern(40, 1), pattern(41, 3)}));
    EXPECT_EQ(rx.transport->recv(), std::unexpected(RecvError::timeout()));
    // Both truncated connections were dropped from the served set.
    EXPECT_EQ(rx.transport->served_connections(), 0u);
    // The transport goes on serving.
    RawSocket s = raw_handshaken(rx.locator());
    ASSERT_TRUE(s.write_frame(pattern(42, 4)));
    auto d = rx.transport->recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_vec(*d), pattern(42, 4));
}

TEST(TcpTransport, OversizeFrameEndsTheConnection) {
    auto t = lo4();
    // No accept thread runs. The handshake, a frame and an oversize header are all written at once
    // and sit in the socket until next_accept_error drives accept_one.
    RawSocket s = raw_connect(t->local_locator());
    ASSERT_TRUE(s.write(handshake_request()));
    ASSERT_TRUE(s.write_frame(pattern(7, 1)));
    const auto h = encode_frame_header(TCP_MAX_FRAME_PAYLOAD + 1);
    ASSERT_TRUE(s.write(h));
    const auto err = next_accept_error(*t);
    ASSERT_TRUE(err.has_value());
    // The header declares 16777217 bytes, one over the limit, and that length is carried in the
    // error.
    EXPECT_EQ(*err, TcpTransportError::framing(FramingError::too_large(16777217)));
    // The connection is dropped as soon as the oversize header is read, but the frame read before
    // it remains in the queue.
    EXPECT_EQ(t->served_connections(), 0u);
    // The frame before it was delivered.
    auto d = t->recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_vec(*d), pattern(7, 1));
}

TEST(TcpTransport, SeveralConnectionsAreServedAtOnce) {
    Served rx(lo4());
    std::vector<std::shared_ptr<TcpTransport>> senders;
    // Ten separate transports, so each send opens its own connection to rx.
    for (int i = 0; i < 10; ++i) senders.push_back(lo4());
    // The first stays connected throughout; the second and the tenth deliver
    // while it does, each without waiting.
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(senders[i]->send(rx.locator(), pattern(64, i)).has_value()) << i;
        // Each new sender is served within 500 ms even though the earlier connections stay open.
        EXPECT_LT(Clock::now() - start, 500ms) << i;
        auto d = rx.transport->recv();
        ASSERT_TRUE(d.has_value()) << i;
        EXPECT_EQ(to_vec(*d), pattern(64, i));
    }
    // All ten connections are still open. None was closed after its frame.
    EXPECT_EQ(rx.transport->served_connections(), 10u);
    // The first one's connection still carries frames.
    ASSERT_TRUE(senders[0]->send(rx.locator(), pattern(64, 100)).has_value());
    auto d = rx.transport->recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_vec(*d), pattern(64, 100));
}

TEST(TcpTransport, ManyPeersAtOnceKeepTheirOrder) {
    Served rx(lo4());
    // Fewer than the inbound queue holds, so that none may be dropped.
    constexpr int kPeers = 40;
    // 40 peers × 25 frames = 1000 datagrams, under the queue's 1024.
    constexpr int kFrames = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int p = 0; p < kPeers; ++p) {
        threads.emplace_back([&, p] {
            auto tx = lo4();
            for (int f = 0; f < kFrames; ++f) {
                // Sizes run from 100 bytes (f = 0) to 988 bytes (f = 24). Bytes 0 and 1 are
                // overwritten with the peer and frame number so the receiver can identify each
                // frame.
                Bytes payload = pattern(100 + f * 37, f);
                payload[0] = static_cast<std::uint8_t>(p);
                payload[1] = static_cast<std::uint8_t>(f);
                if (!tx->send(rx.locator(), payload)) ++failures;
            }
        });
    }
    // map::operator[] starts each peer at 0, so the first frame of every peer must be frame 0.
    std::map<int, int> next;  // sender -> next frame number
    std::map<int, Locator> source_of;
    int received = 0;
    const auto end = Clock::now() + 10s;
    // Receive timeouts are skipped. The ten-second deadline keeps a lost frame from hanging the
    // test.
    while (received < kPeers * kFrames && Clock::now() < end) {
        auto d = rx.transport->recv();
        if (!d) continue;
        ++received;
        const int p = d->data[0];
        const int f = d->data[1];
        // Frames of different peers interleave freely, but each peer's frames must arrive in the
        // order it sent them.
        EXPECT_EQ(f, next[p]) << "peer " << p;
        next[p] = f + 1;
        Bytes want = pattern(100 + f * 37, f);
        want[0] = static_cast<std::uint8_t>(p);
        want[1] = static_cast<std::uint8_t>(f);
        EXPECT_EQ(to_vec(*d), want);
        // One connection per sender.
        const auto [it, fresh] = source_of.emplace(p, d->source);
        if (!fresh) {
            EXPECT_EQ(it->second, d->source);
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(received, kPeers * kFrames);
}

TEST(TcpTransport, InboundQueueKeepsTheNewest1024) {
    auto t = lo4();
    RawSocket s = raw_connect(t->local_locator());
    ASSERT_TRUE(s.write(handshake_request()));
    // Values 0 to 1024 are copied into each 4-byte frame in native byte order and read back the
    // same way below. All 1025 frames are written before anything is served.
    for (std::uint32_t i = 0; i < 1025; ++i) {
        Bytes p(4);
        std::memcpy(p.data(), &i, 4);
        ASSERT_TRUE(s.write_frame(p));
    }
    // Closing gives the transport an end of stream after the last frame, which ends the served
    // connection.
    s.close();
    // Serve until the end of the stream was read.
    std::atomic<bool> stop{false};
    const auto end = Clock::now() + 5s;
    // The connection stays counted as served until its end of stream is read, so the loop runs
    // until the count drops to 0 or five seconds pass.
    do {
        (void)t->accept_one(stop);
    } while (Clock::now() < end && t->served_connections() > 0);
    // The queue holds 1024 datagrams, so the oldest frame, 0, was dropped and frames 1 to 1024
    // remain.
    EXPECT_EQ(t->inbound_stats().datagrams, 1024u);
    for (std::uint32_t want = 1; want < 1025; ++want) {
        auto d = t->recv();
        ASSERT_TRUE(d.has_value());
        std::uint32_t got;
        std::memcpy(&got, d->data.data(), 4);
        ASSERT_EQ(got, want);
    }
    // Draining the queue brings both the datagram and the byte counts back to zero.
    EXPECT_EQ(t->inbound_stats().datagrams, 0u);
    EXPECT_EQ(t->inbound_stats().bytes, 0u);
}

TEST(TcpTransport, InboundQueueIsBoundedByBytes) {
    Served rx(lo4());
    RawSocket s = raw_handshaken(rx.locator());
    // Six frames of 16 MiB: four fit into 64 MiB, the oldest two go.
    for (std::uint8_t i = 0; i < 6; ++i) {
        // Each frame is filled with its index i, which is read back from byte 0 below.
        Bytes p(TCP_MAX_FRAME_PAYLOAD, i);
        ASSERT_TRUE(s.write_frame(p));
        // The byte bound holds after every frame, not just at the end.
        ASSERT_LE(rx.transport->inbound_stats().bytes, TCP_INBOUND_MAX_BYTES);
    }
    // Adding this one byte to four 16 MiB frames would pass the 64 MiB bound, so the oldest
    // remaining frame goes too. What is left is 3 × 16777216 + 1 = 50331649 bytes in four
    // datagrams.
    ASSERT_TRUE(s.write_frame(Bytes{0xEE}));
    ASSERT_TRUE(eventually([&] {
        const auto st = rx.transport->inbound_stats();
        return st.datagrams == 4 && st.bytes == 3 * std::size_t{TCP_MAX_FRAME_PAYLOAD} + 1;
    })) << rx.transport->inbound_stats().datagrams;
    // Frames 0, 1 and 2 were dropped. The survivors come out oldest first, followed by the 1-byte
    // frame.
    for (std::uint8_t want : {3, 4, 5}) {
        auto d = rx.transport->recv();
        ASSERT_TRUE(d.has_value());
        ASSERT_EQ(d->data.size(), TCP_MAX_FRAME_PAYLOAD);
        EXPECT_EQ(d->data[0], want);
    }
    auto last = rx.transport->recv();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(to_vec(*last), Bytes{0xEE});
}

TEST(TcpTransport, PartialFramesStayWithinTheirBudget) {
    constexpr std::size_t K = 1024;
    // The budget is 1 MiB = 1048576 bytes of buffers held for unfinished frames, summed over all
    // connections.
    constexpr std::size_t kBudget = 1024 * K;
    Served rx(lo4());
    rx.transport->set_serve_limits(TcpServeLimits{.partial_frame_budget = kBudget});
    // The counter is process-wide and other tests may have raised it, so only differences from
    // `before` are checked.
    const auto& drops = *tcp_counters().partial_frame_drops;
    const auto before = drops.get();
    // Waits until the held bytes equal want, then checks that the budget was never passed.
    const auto held_becomes = [&](std::size_t want) {
        const bool ok = eventually([&] { return rx.transport->partial_frame_bytes() == want; });
        EXPECT_LE(rx.transport->partial_frame_bytes(), kBudget);
        return ok;
    };
    // An honest peer sends complete frames of up to 100 KiB throughout.
    auto honest = lo4();
    int round = 0;
    // Each call sends 50000, 102400 and 10 bytes as complete frames and expects them back in
    // order. round changes the seeds so that frames from different calls differ.
    const auto honest_delivers = [&] {
        ++round;
        const std::vector<Bytes> frames = {pattern(50000, round), pattern(100 * K, round + 50), pattern(10, round)};
        for (const auto& f : frames) {
            if (!honest->send(rx.locator(), f)) return false;
        }
        for (const auto& f : frames) {
            auto d = rx.transport->recv();
            if (!d || to_vec(*d) != f) return false;
        }
        return true;
    };

    // Three connections announce 16 MiB frames and send part of each. A
    // buffer doubles from 64 KiB as bytes arrive: 200 KiB are held in
    // 256 KiB, 400 KiB in 512 KiB, 100 KiB in 128 KiB.
    std::vector<RawSocket> partial;
    const std::size_t sent[] = {200 * K, 400 * K, 100 * K};
    std::size_t expected_held = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        partial.push_back(raw_handshaken(rx.locator()));
        ASSERT_TRUE(partial[i].write(encode_frame_header(TCP_MAX_FRAME_PAYLOAD)));
        ASSERT_TRUE(partial[i].write(Bytes(sent[i], static_cast<std::uint8_t>(i))));
        // The buffer sizes follow from doubling from 64 KiB: 64 << 2 = 256, 64 << 3 = 512, 64 << 1
        // = 128 (KiB). The running totals are 256, 768 and 896 KiB.
        expected_held += std::size_t{64 * K} << (i == 0 ? 2 : i == 1 ? 3 : 1);
        ASSERT_TRUE(held_becomes(expected_held)) << i << ": " << rx.transport->partial_frame_bytes();
    }
    // Complete frames still pass while 896 KiB of the 1024 KiB budget is held by partial ones.
    EXPECT_TRUE(honest_delivers());
    ASSERT_TRUE(held_becomes(896 * K));
    EXPECT_EQ(drops.get() - before, 0u);

    // The first grows to 512 KiB: that would pass the budget, and the second,
    // holding the most, is dropped.
    ASSERT_TRUE(partial[0].write(Bytes(100 * K, 0)));
    EXPECT_TRUE(partial[1].closed_by_peer());
    ASSERT_TRUE(held_becomes(640 * K)) << rx.transport->partial_frame_bytes();
    EXPECT_EQ(drops.get() - before, 1u);
    EXPECT_TRUE(honest_delivers());

    // Growing to 1 MiB, the first holds the most itself: it is the one to go.
    ASSERT_TRUE(partial[0].write(Bytes(300 * K, 0)));
    EXPECT_TRUE(partial[0].closed_by_peer());
    ASSERT_TRUE(held_becomes(128 * K)) << rx.transport->partial_frame_bytes();
    EXPECT_EQ(drops.get() - before, 2u);
    // Connection 2 was never the largest holder and stays open.
    EXPECT_FALSE(partial[2].closed_by_peer(50ms));
    EXPECT_TRUE(honest_delivers());
    EXPECT_EQ(rx.transport->served_connections(), 2u);  // the third and the honest one
}

TEST(TcpTransport, PoisonedLocksGiveTheirTexts) {
    auto t = lo4();
    // Test hooks that mark each lock as poisoned. recv and send then return the fixed texts below
    // instead of using the locks.
    t->poison_inbound_for_testing();
    EXPECT_EQ(t->recv(), std::unexpected(RecvError::io("inbound queue poisoned")));
    t->poison_peer_pool_for_testing();
    // Port 1 on loopback is never contacted: the poisoned pool is reported first.
    EXPECT_EQ(t->send(Locator::with_ipv4(LocatorKind::Tcpv4, kLo, 1), pattern(4, 1)),
              std::unexpected(SendError::io("peer pool poisoned")));
}

// --- the connecting side ------------------------------------------------------

TEST(TcpTransport, RefusedConnectionBacksOff) {
    auto tx = lo4();
    DeadPort dead;
    const SocketAddress addr = address_of(dead.locator());
    const Bytes p = pattern(10, 1);
    // A refused connect sets a 50 ms back-off for that address.
    EXPECT_EQ(tx->send(dead.locator(), p), std::unexpected(WRITE_FAILED));
    EXPECT_EQ(tx->peer_status(addr)->backoff_ms, 50u);
    // Within 50 ms: fails at once, nothing changes.
    EXPECT_EQ(tx->send(dead.locator(), p), std::unexpected(WRITE_FAILED));
    EXPECT_EQ(tx->peer_status(addr)->backoff_ms, 50u);
    // After it: tries again, fails again, waits 100 ms; and so on up to 5 s.
    std::uint64_t expected = 50;
    // Each wait is the current back-off plus 10 ms, so every try really connects. The waits are
    // 60, 110 and 210 ms, and each failure doubles the back-off: 100, 200, 400.
    for (const std::uint64_t next : {100, 200, 400}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(expected + 10));
        EXPECT_EQ(tx->send(dead.locator(), p), std::unexpected(WRITE_FAILED));
        EXPECT_EQ(tx->peer_status(addr)->backoff_ms, next);
        expected = next;
    }
}

TEST(TcpTransport, ThrottledSendMakesNoConnectionAttempt) {
    // A peer that refuses every handshake: each attempt is one accept.
    RawListener peer;
    auto tx = lo4();
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    // Each accept counts one connection attempt by tx. The server reads the 16-byte request and
    // answers with a refusal.
    std::thread server([&] {
        while (!done) {
            // The 50 ms accept wait lets the loop see `done` soon after it is set.
            auto s = peer.accept(50ms);
            if (!s) continue;
            ++accepted;
            (void)s->read(16);
            const auto refuse = handshake_response(RejectReason::ResourceLimit);
            (void)s->write(refuse);
        }
    });
    const Bytes p = pattern(10, 1);
    // The first send connects, is refused, and starts a 50 ms back-off.
    EXPECT_EQ(tx->send(peer.locator(), p), std::unexpected(WRITE_FAILED));
    // These five sends fall within the back-off and fail without connecting, so the count does not
    // rise.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tx->send(peer.locator(), p), std::unexpected(WRITE_FAILED));
    // After 60 ms the back-off has passed. This send connects once more, is refused again, and the
    // back-off doubles to 100 ms.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(tx->send(peer.locator(), p), std::unexpected(WRITE_FAILED));
    done = true;
    server.join();
    // Exactly two accepts for seven sends: the throttled sends made no connection attempt.
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_EQ(tx->peer_status(address_of(peer.locator()))->backoff_ms, 100u);
}

TEST(TcpTransport, PeerThatNeverAnswersTheHandshakeCostsAtMost2s) {
    RawListener peer;  // the kernel completes connections; nobody answers
    auto tx = lo4();
    const auto start = Clock::now();
    // The kernel completes the connection, but no response ever comes. send gives up after about
    // two seconds, within the 1900 to 3000 ms window.
    EXPECT_EQ(tx->send(peer.locator(), pattern(10, 1)), std::unexpected(WRITE_FAILED));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(tx->peer_status(address_of(peer.locator()))->backoff_ms, 50u);
    // The next send within the back-off does not wait at all.
    const auto again = Clock::now();
    // Throttled by the 50 ms back-off, this send fails long before another two-second wait could
    // run.
    EXPECT_EQ(tx->send(peer.locator(), pattern(10, 1)), std::unexpected(WRITE_FAILED));
    EXPECT_LT(Clock::now() - again, 200ms);
}

TEST(TcpTransport, PeerThatStopsReadingCostsAtMost2sPerFrame) {
    RawListener peer;
    auto tx = lo4();
    // Declared outside the thread so that the accepted socket stays open after the thread returns.
    // The stall then comes from full buffers, not from a closed connection.
    std::optional<RawSocket> conn;
    std::thread server([&] {
        conn = peer.accept();
        if (!conn) return;
        (void)conn->read(16);
        const auto accept = handshake_response(std::nullopt);
        (void)conn->write(accept);
        // ... and never reads again.
    });
    // 1 MiB frames fill the socket buffers within a few sends once the peer stops reading. The
    // 200-send cap stops the loop if that never happens.
    const Bytes p(1 << 20, 0x33);
    std::optional<std::chrono::nanoseconds> failed_after;
    for (int i = 0; i < 200 && !failed_after; ++i) {
        const auto start = Clock::now();
        const auto r = tx->send(peer.locator(), p);
        if (!r) {
            EXPECT_EQ(r.error(), WRITE_FAILED);
            // Records how long the first failing send took. Earlier sends succeeded while the
            // buffers still had room.
            failed_after = Clock::now() - start;
        }
    }
    server.join();
    ASSERT_TRUE(failed_after.has_value());
    EXPECT_GE(*failed_after, 1900ms);
    EXPECT_LT(*failed_after, 3s);
    const auto status = tx->peer_status(address_of(peer.locator()));
    EXPECT_FALSE(status->connected);
    // A failed write drops the connection and starts the usual 50 ms back-off.
    EXPECT_EQ(status->backoff_ms, 50u);
}

TEST(TcpTransport, BlackHoledConnectCostsAtMost2s) {
    // A listener whose backlog is full: further connection requests go
    // unanswered.
    RawListener peer(0);
    std::vector<RawSocket> fillers;
    // Four non-blocking connects that are never accepted fill the zero-length backlog. Their
    // sockets stay open in fillers until the test ends.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto native = kaldrin::transport::to_native(address_of(peer.locator()));
        (void)::connect(fd, native.get(), native.len);
        fillers.emplace_back(fd);
    }
    // Gives the filler connects time to settle before tx tries.
    std::this_thread::sleep_for(50ms);
    auto tx = lo4();
    const auto start = Clock::now();
    EXPECT_EQ(tx->send(peer.locator(), pattern(10, 1)), std::unexpected(WRITE_FAILED));
    const auto waited = Clock::now() - start;
    // Only an upper bound is checked here, because how the kernel treats the extra connect may
    // vary.
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(tx->peer_status(address_of(peer.locator()))->backoff_ms, 50u);
}

TEST(TcpTransport, ReconnectsAfterThePeerGoesAway) {
    auto tx = lo4();
    // The same transport is served twice, by two Served objects one after the other, so its
    // locator stays the same.
    auto rx_transport = lo4();
    const Locator at = rx_transport->local_locator();
    {
        Served rx(rx_transport);
        ASSERT_TRUE(tx->send(at, pattern(5, 1)).has_value());
        // The inner scope's destructor stops the first accept loop, which closes tx's connection.
        ASSERT_TRUE(rx.transport->recv().has_value());
    }
    // The accept loop ended and closed the connection; the next sends notice
    // it, drop the writer and connect afresh (no back-off wait: the last
    // attempt lies in the past).
    Served rx(rx_transport);
    bool delivered = false;
    // A send into the closed connection may be lost or fail. The 60 ms pause between tries
    // outlasts a 50 ms back-off, so a later try connects afresh. Each recv waits up to about a
    // second when nothing arrives.
    for (int i = 0; i < 20 && !delivered; ++i) {
        (void)tx->send(at, pattern(5, 2));
        auto d = rx.transport->recv();
        delivered = d.has_value() && to_vec(*d) == pattern(5, 2);
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_TRUE(delivered);
}

TEST(TcpTransport, PoolEvictsTheSmallestAddress) {
    auto tx = lo4();
    const Bytes p = pattern(4, 1);
    // 255 IPv4 destinations and one IPv6 one; all refuse (nothing listens on
    // ports 1 to 255 here).
    for (std::uint16_t port = 1; port <= 255; ++port) {
        (void)tx->send(Locator::with_ipv4(LocatorKind::Tcpv4, kLo, port), p);
    }
    (void)tx->send(Locator::with_ipv6(LocatorKind::Tcpv6, kLo6, 1), p);
    // 256 entries is the pool's capacity: the next new destination has to evict one.
    ASSERT_EQ(tx->peer_addresses().size(), 256u);
    // A destination already there evicts nothing.
    (void)tx->send(Locator::with_ipv4(LocatorKind::Tcpv4, kLo, 7), p);
    EXPECT_EQ(tx->peer_addresses().size(), 256u);
    EXPECT_EQ(tx->peer_addresses().front(), SocketAddress::v4_addr(kLo, 1));
    // A new IPv6 destination evicts the smallest IPv4 one.
    (void)tx->send(Locator::with_ipv6(LocatorKind::Tcpv6, kLo6, 2), p);
    const auto after = tx->peer_addresses();
    ASSERT_EQ(after.size(), 256u);
    EXPECT_EQ(after.front(), SocketAddress::v4_addr(kLo, 2));
    EXPECT_FALSE(tx->peer_status(SocketAddress::v4_addr(kLo, 1)).has_value());
    EXPECT_EQ(after[254], SocketAddress::v6_addr(kLo6, 1));
    EXPECT_EQ(after[255], SocketAddress::v6_addr(kLo6, 2));
    // Ordering within IPv4: by address, then port.
    (void)tx->send(Locator::with_ipv4(LocatorKind::Tcpv4, {127, 0, 0, 0}, 9), p);
    EXPECT_EQ(tx->peer_addresses().front(), SocketAddress::v4_addr({127, 0, 0, 0}, 9));
    EXPECT_EQ(tx->peer_addresses()[1], SocketAddress::v4_addr(kLo, 3));
}

// --- stopping -----------------------------------------------------------------

TEST(TcpTransport, AcceptThreadStopsWithinASecond) {
    auto t = lo4();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = kaldrin::transport::start_accept_thread(t, stop);
    ASSERT_TRUE(thread.has_value());
    // The accept loop runs on a thread with this fixed name.
    EXPECT_EQ(thread->name(), "kald-tcp-accept");
    // Two idle served connections: nothing wakes the loop but its own
    // once-a-second test of the flag.
    RawSocket idle1 = raw_handshaken(t->local_locator());
    RawSocket idle2 = raw_handshaken(t->local_locator());
    // Both connections are counted before the loop is left idle.
    ASSERT_TRUE(eventually([&] { return t->served_connections() == 2; }));
    // The 300 ms pause lets the loop settle into its idle wait before the flag is set.
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    stop->store(true);
    thread->join();
    const auto took = Clock::now() - start;
    // Joining takes under 1.5 s, which fits a loop that tests the flag once a second.
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(t->served_connections(), 0u);
    // Served connections are closed on the way out.
    EXPECT_TRUE(idle1.closed_by_peer(1s));
    EXPECT_TRUE(idle2.closed_by_peer(1s));
    // The thread released its reference to the transport.
    EXPECT_EQ(t.use_count(), 1);
}

TEST(TcpTransport, ANewConnectionAtTheServedLimitClosesTheIdlest) {
    Served rx(lo4());
    const auto evicted_before = tcp_counters().idle_evictions->get();
    std::vector<RawSocket> served;
    // Fills the served set to its limit, which the next assertion shows to be 256.
    for (std::size_t i = 0; i < kaldrin::transport::TCP_MAX_SERVED_CONNECTIONS; ++i) {
        served.push_back(raw_handshaken(rx.locator()));
    }
    ASSERT_TRUE(eventually([&] { return rx.transport->served_connections() == 256; }));
    // The next one is answered at once, in place of the first, which has
    // been idle longest.
    RawSocket late = raw_connect(rx.locator());
    ASSERT_TRUE(late.write(handshake_request()));
    const auto accept = handshake_response(std::nullopt);
    EXPECT_EQ(late.read(16, 1s), Bytes(accept.begin(), accept.end()));
    // The first connection, idle the longest, is closed. The second stays open.
    EXPECT_TRUE(served.front().closed_by_peer(1s));
    EXPECT_FALSE(served[1].closed_by_peer(50ms));
    // Exactly one eviction was counted, and the served count stays at 256.
    EXPECT_EQ(tcp_counters().idle_evictions->get() - evicted_before, 1u);
    EXPECT_EQ(rx.transport->served_connections(), 256u);
    ASSERT_TRUE(late.write_frame(pattern(9, 9)));
    auto d = rx.transport->recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_vec(*d), pattern(9, 9));
}

TEST(TcpTransport, TheIdlestConnectionMakesRoomActiveOnesStay) {
    Served rx(lo4());
    // A limit of 4 lets a few RawSockets exercise the eviction order.
    rx.transport->set_serve_limits(TcpServeLimits{.max_connections = 4});
    const auto& evictions = *tcp_counters().idle_evictions;
    const auto before = evictions.get();
    const auto evicted = [&] { return evictions.get() - before; };

    std::vector<RawSocket> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(raw_handshaken(rx.locator()));
        // The 10 ms pauses give the four connections distinct accept times, so their idle order is
        // the order they were made.
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(eventually([&] { return rx.transport->served_connections() == 4; }));
    // The first one accepted sends a frame: now it is the latest active.
    ASSERT_TRUE(idle[0].write_frame(pattern(8, 1)));
    auto d = rx.transport->recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_vec(*d), pattern(8, 1));

    // A real peer is served at once and carries its frames; the second one
    // accepted, idle since then, made room for it.
    auto tx = lo4();
    const auto start = Clock::now();
    ASSERT_TRUE(tx->send(rx.locator(), pattern(100, 2)).has_value());
    // tx's connection is served within a second, showing it took a slot at once instead of waiting
    // for one to free up.
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_TRUE(tx->send(rx.locator(), pattern(5000, 3)).has_value());
    for (const auto& want : {pattern(100, 2), pattern(5000, 3)}) {
        auto got = rx.transport->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(to_vec(*got), want);
    }
    // Only idle[1] was closed. idle[0] stays because of its frame, and idle[2] and idle[3] were
    // accepted later.
    EXPECT_TRUE(idle[1].closed_by_peer(1s));
    for (const int i : {0, 2, 3}) EXPECT_FALSE(idle[i].closed_by_peer(50ms)) << i;
    EXPECT_EQ(evicted(), 1u);
    EXPECT_EQ(rx.transport->served_connections(), 4u);

    // A connection still in its handshake counts as idle since its accept.
    // This one sends its request a byte at a time, within every time limit;
    // its arrival displaces idle[2].
    RawSocket slow = raw_connect(rx.locator());
    const auto request = handshake_request();
    // Writes 15 of the 16 request bytes, one every 50 ms (about 750 ms in all), so the handshake
    // never completes. request_stop below ends the loop early.
    std::jthread trickle([&](std::stop_token stop) {
        for (std::size_t i = 0; i < request.size() - 1 && !stop.stop_requested(); ++i) {
            if (!slow.write(std::span<const std::uint8_t>(request.data() + i, 1))) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    // slow's arrival alone triggers the eviction. idle[2] has been idle since its accept, the
    // oldest time left.
    ASSERT_TRUE(eventually([&] { return evicted() == 2; }));
    EXPECT_TRUE(idle[2].closed_by_peer(1s));
    // Every other served connection delivers a frame after it came in ...
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(idle[0].write_frame(pattern(10, 4)));
    ASSERT_TRUE(idle[3].write_frame(pattern(10, 5)));
    ASSERT_TRUE(tx->send(rx.locator(), pattern(10, 6)).has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.transport->recv().has_value());
    // ... so the next newcomer displaces the handshaking one.
    RawSocket next = raw_handshaken(rx.locator());
    EXPECT_TRUE(slow.closed_by_peer(1s));
    trickle.request_stop();
    trickle.join();
    EXPECT_EQ(evicted(), 3u);
    for (const int i : {0, 3}) EXPECT_FALSE(idle[i].closed_by_peer(50ms)) << i;
    ASSERT_TRUE(next.write_frame(pattern(7, 7)));
    ASSERT_TRUE(tx->send(rx.locator(), pattern(7, 8)).has_value());
    std::vector<Bytes> got;
    for (int i = 0; i < 2; ++i) {
        auto r = rx.transport->recv();
        ASSERT_TRUE(r.has_value());
        got.push_back(to_vec(*r));
    }
    // The two frames come over different connections and may arrive in either order, so both lists
    // are sorted before comparing.
    std::sort(got.begin(), got.end());
    std::vector<Bytes> want = {pattern(7, 7), pattern(7, 8)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The eviction count is now 3, and the served count stays at its limit of 4.
    EXPECT_EQ(rx.transport->served_connections(), 4u);
}

TEST(TcpTransport, AcceptOneReturnsAtOnceOnceStopped) {
    auto t = lo4();
    // The flag is set before the call, so accept_one sees it on entry.
    std::atomic<bool> stop{true};
    const auto start = Clock::now();
    // A pending connection is not taken.
    RawSocket s = raw_connect(t->local_locator());
    // With the flag already set, accept_one returns success at once and leaves the pending
    // connection in the listener's queue.
    EXPECT_TRUE(t->accept_one(stop).has_value());
    EXPECT_LT(Clock::now() - start, 200ms);
    EXPECT_EQ(t->served_connections(), 0u);
}

}  // namespace
