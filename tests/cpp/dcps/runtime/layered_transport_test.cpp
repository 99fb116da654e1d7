// The layered user transport: sends routed by locator kind to the first leg
// of that kind, datagrams of every leg through one queue in arrival order,
// the receive threads with their names, bounded recv and stop, poisoned
// queues, a leg without a receive thread, and the queue's bounds. Scripted
// legs show the exact behaviour; real UDP and TCP legs on loopback (inside the
// private network namespace of scripts/netns-run) show it end to end.
#include "dcps/runtime/layered_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>

#include "runtime_test_support.hpp"
#include "transport/tcp/tcp_transport.hpp"
#include "transport/udp/udp_transport.hpp"

namespace kaldrin::dcps {
namespace {

using rtps::Locator;
using rtps::LocatorKind;
using test::Clock;
using transport::ReceivedDatagram;
using transport::RecvError;
using transport::SendError;
using transport::SharedBytes;
using transport::Transport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A leg whose receives are scripted and whose sends are recorded.
class ScriptedLeg final : public Transport {
public:
    explicit ScriptedLeg(Locator locator) : locator_(locator) {}

    std::expected<void, SendError> send(const Locator& dest, std::span<const std::uint8_t> payload) override {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(dest, Bytes(payload.begin(), payload.end()));
        return send_result_;
    }
    // The next scripted result, waiting at most 50 ms for one; Timeout
    // without. While failing, every receive is an Io error at once.
    std::expected<ReceivedDatagram, RecvError> recv() override {
        std::unique_lock lock(mutex_);
        ++recv_calls_;
        if (failing_) return std::unexpected(RecvError::io("scripted failure"));
        changed_.wait_for(lock, 50ms, [&] { return !script_.empty(); });
        if (script_.empty()) return std::unexpected(RecvError::timeout());
        auto d = std::move(script_.front());
        script_.pop_front();
        return d;
    }
    Locator local_locator() const override { return locator_; }

    void feed(ReceivedDatagram d) {
        {
            std::lock_guard lock(mutex_);
            script_.push_back(std::move(d));
        }
        changed_.notify_all();
    }
    // A datagram from `port` holding `bytes`.
    void feed(std::uint32_t port, Bytes bytes) {
        feed(ReceivedDatagram{Locator::with_ipv4(locator_.kind, {127, 0, 0, 1}, port), SharedBytes::copy_of(bytes)});
    }
    void set_failing(bool on) {
        std::lock_guard lock(mutex_);
        failing_ = on;
    }
    void set_send_result(std::expected<void, SendError> r) {
        std::lock_guard lock(mutex_);
        send_result_ = r;
    }
    std::vector<std::pair<Locator, Bytes>> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t recv_calls() const {
        std::lock_guard lock(mutex_);
        return recv_calls_;
    }
    std::size_t scripted_left() const {
        std::lock_guard lock(mutex_);
        return script_.size();
    }

private:
    Locator locator_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ReceivedDatagram> script_;
    std::vector<std::pair<Locator, Bytes>> sent_;
    std::expected<void, SendError> send_result_;
    std::size_t recv_calls_ = 0;
    bool failing_ = false;
};

std::shared_ptr<ScriptedLeg> scripted(LocatorKind kind, std::uint32_t port) {
    return std::make_shared<ScriptedLeg>(Locator::with_ipv4(kind, {127, 0, 0, 1}, port));
}

Bytes bytes_of(const SharedBytes& b) { return Bytes(b.begin(), b.end()); }

bool wait_queued(const LayeredUserTransport& t, std::size_t n, std::chrono::milliseconds timeout = 2s) {
    return test::eventually([&] { return t.inbound_stats().datagrams == n; }, timeout);
}

std::shared_ptr<transport::UdpTransport> udp_v4_leg() {
    auto t = transport::UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, transport::UdpTransportConfig{});
    if (!t) return nullptr;
    auto timed = transport::UdpTransport::with_timeout(std::move(*t), foundation::Duration::from_parts(1, 0));
    if (!timed) return nullptr;
    return std::make_shared<transport::UdpTransport>(std::move(*timed));
}

std::shared_ptr<transport::UdpTransport> udp_v6_leg() {
    foundation::Ipv6Address loop6{};
    loop6[15] = 1;
    auto t = transport::UdpTransport::bind_v6_with_config(loop6, 0, transport::UdpTransportConfig{});
    if (!t) return nullptr;
    auto timed = transport::UdpTransport::with_timeout(std::move(*t), foundation::Duration::from_parts(1, 0));
    if (!timed) return nullptr;
    return std::make_shared<transport::UdpTransport>(std::move(*timed));
}

// A TCP transport on loopback with its accept thread running.
struct TcpEnd {
    std::shared_ptr<transport::TcpTransport> transport;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<foundation::NamedThread> accept;

    TcpEnd() {
        auto t = transport::TcpTransport::bind_v4({127, 0, 0, 1}, 0);
        if (!t) return;
        transport = *t;
        accept = transport::start_accept_thread(transport, stop);
    }
    ~TcpEnd() {
        stop->store(true);
        if (accept) accept->join();
    }
    TcpEnd(const TcpEnd&) = delete;
    TcpEnd& operator=(const TcpEnd&) = delete;
};

std::size_t os_threads_named(const std::string& name) {
    const auto names = test::os_thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// --- sends -------------------------------------------------------------------

// Each kind goes to the first leg serving it; a kind no leg serves is refused
// without trying any leg; a leg's result comes back unchanged.
TEST(LayeredSend, RoutedByKindToTheFirstLegOfThatKind) {
    auto udp_a = scripted(LocatorKind::UdpV4, 1001);
    auto tcp = scripted(LocatorKind::Tcpv4, 1002);
    auto udp_b = scripted(LocatorKind::UdpV4, 1003);
    LayeredUserTransport layered({udp_a, tcp, udp_b});
    ASSERT_EQ(layered.legs().size(), 3u);
    EXPECT_EQ(layered.legs()[0].kind, LocatorKind::UdpV4);
    EXPECT_EQ(layered.legs()[1].kind, LocatorKind::Tcpv4);
    EXPECT_EQ(layered.legs()[2].kind, LocatorKind::UdpV4);

    const Bytes payload{1, 2, 3};
    const auto to_udp = Locator::udpv4(127, 0, 0, 1, 7000);
    const auto to_tcp = Locator::with_ipv4(LocatorKind::Tcpv4, {127, 0, 0, 1}, 7001);
    EXPECT_TRUE(layered.send(to_udp, payload));
    EXPECT_TRUE(layered.send(to_tcp, payload));
    for (const auto kind : {LocatorKind::UdpV6, LocatorKind::Tcpv6, LocatorKind::Shm, LocatorKind::Invalid,
                            static_cast<LocatorKind>(16)}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(layered.send(Locator{kind, 7002, {}}, payload), std::unexpected(SendError::unsupported_locator()));
    }
    ASSERT_EQ(udp_a->sent().size(), 1u);
    EXPECT_EQ(udp_a->sent()[0], std::make_pair(to_udp, payload));
    ASSERT_EQ(tcp->sent().size(), 1u);
    EXPECT_EQ(tcp->sent()[0], std::make_pair(to_tcp, payload));
    EXPECT_TRUE(udp_b->sent().empty());

    for (const auto& failure : {SendError::payload_too_large(70000, 65507), SendError::io("udp connect failed")}) {
        udp_a->set_send_result(std::unexpected(failure));
        EXPECT_EQ(layered.send(to_udp, payload), std::unexpected(failure));
    }
    EXPECT_TRUE(udp_b->sent().empty());
}

TEST(LayeredTransport, WithoutLegs) {
    LayeredUserTransport layered({});
    EXPECT_EQ(layered.send(Locator::udpv4(127, 0, 0, 1, 7000), Bytes{1}),
              std::unexpected(SendError::unsupported_locator()));
    EXPECT_EQ(layered.local_locator(), Locator::invalid());
    EXPECT_EQ(layered.local_locator().kind, LocatorKind::Invalid);
    EXPECT_TRUE(layered.local_locators().empty());
    EXPECT_TRUE(layered.receive_thread_names().empty());
    const auto t0 = Clock::now();
    EXPECT_EQ(layered.recv(), std::unexpected(RecvError::timeout()));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 1500ms);
}

TEST(LayeredTransport, LocatorsInLegOrder) {
    auto v4 = udp_v4_leg();
    auto v6 = udp_v6_leg();
    ASSERT_TRUE(v4 && v6);
    LayeredUserTransport layered({v4, v6});
    EXPECT_EQ(layered.local_locator(), v4->local_locator());
    EXPECT_EQ(layered.local_locators(), (std::vector<Locator>{v4->local_locator(), v6->local_locator()}));
    EXPECT_EQ(layered.local_locators()[0].kind, LocatorKind::UdpV4);
    EXPECT_EQ(layered.local_locators()[1].kind, LocatorKind::UdpV6);
    LayeredUserTransport reversed({v6, v4});
    EXPECT_EQ(reversed.local_locator().kind, LocatorKind::UdpV6);
}

// --- receives ------------------------------------------------------------------

// Datagrams of both legs come out in the order the receive threads queued
// them, each with the source its leg reported.
TEST(LayeredRecv, ArrivalOrderAcrossLegs) {
    auto a = scripted(LocatorKind::UdpV4, 1001);
    auto b = scripted(LocatorKind::Tcpv4, 1002);
    LayeredUserTransport layered({a, b});
    const std::vector<std::pair<ScriptedLeg*, std::uint32_t>> order = {
        {a.get(), 1}, {b.get(), 2}, {b.get(), 3}, {a.get(), 4}, {b.get(), 5}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i].first->feed(order[i].second, Bytes{static_cast<std::uint8_t>(order[i].second)});
        ASSERT_TRUE(wait_queued(layered, i + 1));
    }
    for (const auto& [leg, port] : order) {
        auto d = layered.recv();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->source, Locator::with_ipv4(leg->local_locator().kind, {127, 0, 0, 1}, port));
        EXPECT_EQ(bytes_of(d->data), Bytes{static_cast<std::uint8_t>(port)});
    }
    EXPECT_EQ(layered.inbound_stats().datagrams, 0u);
    EXPECT_EQ(layered.inbound_stats().bytes, 0u);
}

// Nothing arriving: Timeout after about a second. A datagram that arrives
// during the wait is handed out at once.
TEST(LayeredRecv, BoundedWaitAndPromptDelivery) {
    auto leg = scripted(LocatorKind::UdpV4, 1001);
    LayeredUserTransport layered({leg});
    auto t0 = Clock::now();
    EXPECT_EQ(layered.recv(), std::unexpected(RecvError::timeout()));
    EXPECT_GE(Clock::now() - t0, 950ms);
    EXPECT_LT(Clock::now() - t0, 1500ms);

    t0 = Clock::now();
    auto pending = std::async(std::launch::async, [&] { return layered.recv(); });
    std::this_thread::sleep_for(200ms);
    leg->feed(1, Bytes{9, 9});
    const auto d = pending.get();
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(d);
    EXPECT_EQ(bytes_of(d->data), (Bytes{9, 9}));
    EXPECT_LT(took, 600ms);
}

// A leg that fails (other than by a timeout) is asked again after a 10 ms
// rest, quietly, and delivers once it recovers.
TEST(LayeredRecv, LegFailuresRestAndRetry) {
    auto leg = scripted(LocatorKind::UdpV4, 1001);
    leg->set_failing(true);
    LayeredUserTransport layered({leg});
    std::this_thread::sleep_for(300ms);
    const auto calls = leg->recv_calls();
    EXPECT_GE(calls, 5u);
    EXPECT_LE(calls, 31u);  // one per 10 ms at most
    leg->set_failing(false);
    leg->feed(1, Bytes{7});
    auto d = layered.recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(bytes_of(d->data), Bytes{7});
}

TEST(LayeredRecv, PoisonedQueue) {
    auto leg = scripted(LocatorKind::UdpV4, 1001);
    {
        LayeredUserTransport layered({leg});
        layered.poison_inbound_for_testing();
        EXPECT_EQ(layered.recv(), std::unexpected(RecvError::io("layered inbound poisoned")));
        // The receive thread drops what its leg delivers and goes on.
        leg->feed(1, Bytes{1});
        leg->feed(2, Bytes{2});
        EXPECT_TRUE(test::eventually([&] { return leg->scripted_left() == 0; }, 2s));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(layered.inbound_stats().datagrams, 0u);
        EXPECT_EQ(layered.receive_thread_names().size(), 1u);
    }
    // Left inconsistent while recv waits.
    LayeredUserTransport layered({leg});
    auto pending = std::async(std::launch::async, [&] { return layered.recv(); });
    std::this_thread::sleep_for(150ms);
    layered.poison_inbound_for_testing();
    EXPECT_EQ(pending.get(), std::unexpected(RecvError::io("layered inbound cv poisoned")));
}

// --- threads -------------------------------------------------------------------

// One named receive thread per leg, in leg order; the system keeps 15 bytes
// of each name. Dropping the transport joins them.
TEST(LayeredThreads, OnePerLegNamedAndJoinedAtDestruction) {
    const auto baseline = test::thread_count();
    {
        auto layered = std::make_shared<LayeredUserTransport>(std::vector<std::shared_ptr<Transport>>{
            scripted(LocatorKind::UdpV4, 1), scripted(LocatorKind::Tcpv4, 2), scripted(LocatorKind::UdpV6, 3)});
        EXPECT_EQ(layered->receive_thread_names(),
                  (std::vector<std::string>{"kald-layered-recv-1", "kald-layered-recv-2", "kald-layered-recv-3"}));
        EXPECT_EQ(test::thread_count(), baseline + 3);
        EXPECT_TRUE(test::eventually([] { return os_threads_named("kald-layered-re") == 3; }, 1s));
    }
    EXPECT_EQ(test::thread_count(), baseline);
}

// A receive thread the system refuses leaves its leg send-only: the other
// legs receive, the refused one is never asked.
TEST(LayeredThreads, RefusedThreadLeavesTheLegSendOnly) {
    auto a = scripted(LocatorKind::UdpV4, 1);
    auto b = scripted(LocatorKind::Tcpv4, 2);
    const ThreadStarter refuse_second = [](std::string name, std::function<void()> body) {
        if (name == "kald-layered-recv-2") return std::optional<foundation::NamedThread>{};
        return start_named_thread(std::move(name), std::move(body));
    };
    LayeredUserTransport layered({a, b}, refuse_second);
    EXPECT_EQ(layered.receive_thread_names(), std::vector<std::string>{"kald-layered-recv-1"});
    EXPECT_EQ(layered.legs().size(), 2u);
    EXPECT_TRUE(layered.send(Locator::with_ipv4(LocatorKind::Tcpv4, {127, 0, 0, 1}, 9), Bytes{1}));
    EXPECT_EQ(b->sent().size(), 1u);
    b->feed(2, Bytes{2});
    a->feed(1, Bytes{1});
    auto d = layered.recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(bytes_of(d->data), Bytes{1});
    EXPECT_EQ(layered.recv(), std::unexpected(RecvError::timeout()));
    EXPECT_EQ(b->recv_calls(), 0u);
}

// stop: a waiting recv returns at once, the threads are joined within their
// legs' bounded waits; what is queued is still handed out, then every recv
// times out at once. Sends still go out.
TEST(LayeredThreads, StopWakesRecvAndJoins) {
    auto leg = scripted(LocatorKind::UdpV4, 1);
    const auto baseline = test::thread_count();
    LayeredUserTransport layered({leg});
    leg->feed(1, Bytes{1});
    ASSERT_TRUE(wait_queued(layered, 1));
    layered.request_stop();
    auto d = layered.recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(bytes_of(d->data), Bytes{1});
    const auto t0 = Clock::now();
    EXPECT_EQ(layered.recv(), std::unexpected(RecvError::timeout()));
    EXPECT_LT(Clock::now() - t0, 100ms);
    layered.stop();
    EXPECT_EQ(test::thread_count(), baseline);
    EXPECT_TRUE(layered.receive_thread_names().empty());
    EXPECT_TRUE(layered.send(Locator::udpv4(127, 0, 0, 1, 9), Bytes{1}));
    layered.stop();  // again: nothing left to do

    // A recv already waiting when stop is asked returns at once.
    LayeredUserTransport waiting({scripted(LocatorKind::UdpV4, 2)});
    auto pending = std::async(std::launch::async, [&] { return waiting.recv(); });
    std::this_thread::sleep_for(100ms);
    const auto t1 = Clock::now();
    waiting.request_stop();
    EXPECT_EQ(pending.get(), std::unexpected(RecvError::timeout()));
    EXPECT_LT(Clock::now() - t1, 200ms);
}

// --- bounds ----------------------------------------------------------------------

// While nobody takes, the queue keeps the newest 1024 datagrams and at most
// 64 MiB; the oldest go first.
TEST(LayeredBounds, OldestDroppedBeyondCountOrBytes) {
    {
        auto leg = scripted(LocatorKind::UdpV4, 1);
        LayeredUserTransport layered({leg});
        const std::size_t n = LAYERED_INBOUND_MAX_DATAGRAMS + 6;
        for (std::uint32_t i = 0; i < n; ++i) leg->feed(i, Bytes{1, 2, 3, 4});
        ASSERT_TRUE(test::eventually([&] { return layered.inbound_stats().dropped == 6; }, 5s));
        EXPECT_EQ(layered.inbound_stats().datagrams, LAYERED_INBOUND_MAX_DATAGRAMS);
        EXPECT_EQ(layered.inbound_stats().bytes, 4 * LAYERED_INBOUND_MAX_DATAGRAMS);
        auto d = layered.recv();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->source.port, 6u);
    }
    {
        auto leg = scripted(LocatorKind::Tcpv4, 1);
        LayeredUserTransport layered({leg});
        // One shared megabyte, counted once per datagram that carries it.
        const auto mib = SharedBytes::copy_of(Bytes(1 << 20, 0xAB));
        const std::uint32_t n = 70;
        for (std::uint32_t i = 0; i < n; ++i) leg->feed(ReceivedDatagram{Locator{LocatorKind::Tcpv4, i, {}}, mib});
        ASSERT_TRUE(test::eventually([&] { return layered.inbound_stats().dropped == 6; }, 5s));
        EXPECT_EQ(layered.inbound_stats().datagrams, 64u);
        EXPECT_EQ(layered.inbound_stats().bytes, LAYERED_INBOUND_MAX_BYTES);
        auto d = layered.recv();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->source.port, 6u);
        EXPECT_EQ(d->data.size(), std::size_t{1} << 20);
    }
}

// --- real legs ---------------------------------------------------------------------

// Over a UDPv4 and a TCPv4 leg: a kind-1 destination leaves through the UDP
// socket, a kind-4 one over a TCP connection; what peers send to either leg
// comes out of recv; stop ends both receive threads within about a second.
TEST(LayeredSockets, UdpAndTcpLegs) {
    ASSERT_TRUE(test::in_private_network()) << "run through scripts/netns-run";
    auto udp = udp_v4_leg();
    TcpEnd tcp;
    auto peer_udp = udp_v4_leg();
    TcpEnd peer_tcp;
    ASSERT_TRUE(udp && tcp.transport && peer_udp && peer_tcp.transport);
    const auto baseline = test::thread_count();
    auto layered = std::make_shared<LayeredUserTransport>(std::vector<std::shared_ptr<Transport>>{udp, tcp.transport});
    EXPECT_EQ(layered->local_locators(), (std::vector<Locator>{udp->local_locator(), tcp.transport->local_locator()}));

    const Bytes small{0x52, 0x54, 0x50, 0x53, 1};
    ASSERT_TRUE(layered->send(peer_udp->local_locator(), small));
    auto got = peer_udp->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes_of(got->data), small);
    EXPECT_EQ(got->source.kind, LocatorKind::UdpV4);

    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_TRUE(layered->send(peer_tcp.transport->local_locator(), big));
    got = peer_tcp.transport->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes_of(got->data), big);
    EXPECT_EQ(got->source.kind, LocatorKind::Tcpv4);

    Locator v6 = peer_udp->local_locator();
    v6.kind = LocatorKind::UdpV6;
    EXPECT_EQ(layered->send(v6, small), std::unexpected(SendError::unsupported_locator()));

    // Inbound on both legs.
    ASSERT_TRUE(peer_udp->send(udp->local_locator(), Bytes{1, 1}));
    ASSERT_TRUE(peer_tcp.transport->send(tcp.transport->local_locator(), big));
    std::vector<ReceivedDatagram> in;
    for (int i = 0; i < 2; ++i) {
        auto d = layered->recv();
        ASSERT_TRUE(d) << d.error();
        in.push_back(std::move(*d));
    }
    std::sort(in.begin(), in.end(), [](const auto& x, const auto& y) { return x.source.kind < y.source.kind; });
    EXPECT_EQ(in[0].source.kind, LocatorKind::UdpV4);
    EXPECT_EQ(bytes_of(in[0].data), (Bytes{1, 1}));
    EXPECT_EQ(in[1].source.kind, LocatorKind::Tcpv4);
    EXPECT_EQ(bytes_of(in[1].data), big);

    // Idle legs: both receive threads end within their 1 s waits.
    EXPECT_EQ(test::thread_count(), baseline + 2);
    const auto t0 = Clock::now();
    layered.reset();
    EXPECT_LT(Clock::now() - t0, 1600ms);
    EXPECT_EQ(test::thread_count(), baseline);
}

}  // namespace
}  // namespace kaldrin::dcps
