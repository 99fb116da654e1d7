// Datagrams per second and round-trip latency through two UdpTransports on
// loopback, beside the same figures for plain sockets (the floor).
// Run inside a private network namespace: scripts/netns-run bench_udp_transport
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "plain_socket_floor.hpp"
#include "transport/udp/udp_transport.hpp"

namespace {

using kaldrin::foundation::Duration;
using kaldrin::foundation::Ipv4Address;
using kaldrin::transport::Locator;
using kaldrin::transport::UdpTransport;
using kaldrin::transport::UdpTransportConfig;

constexpr Ipv4Address kLo{127, 0, 0, 1};
using kaldrin::bench::batch_for;

// The cache flag is the only setting that differs from the defaults; the timeout makes a lost
// datagram fail recv instead of hanging.
UdpTransport make_transport(bool cache) {
    UdpTransportConfig c;
    c.cache_enabled = cache;
    auto t = UdpTransport::bind_v4_with_config(kLo, 0, c);
    if (!t) std::abort();
    auto timed = UdpTransport::with_timeout(std::move(*t), Duration::from_parts(1, 0));
    if (!timed) std::abort();
    return std::move(*timed);
}

// --- UdpTransport -----------------------------------------------------------

void BM_UdpTransportThroughput(benchmark::State& state, bool cache) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // The receiver always has the cache on, so the two variants differ only in how tx sends.
    auto rx = make_transport(true);
    auto tx = make_transport(cache);
    const std::vector<std::uint8_t> payload(size, 0xAB);
    const Locator dest = rx.local_locator();
    const int kBatch = batch_for(size);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!tx.send(dest, payload)) state.SkipWithError("send failed");
        }
        for (int i = 0; i < kBatch; ++i) {
            auto d = rx.recv();
            if (!d) state.SkipWithError("recv failed");
            benchmark::DoNotOptimize(d);
        }
    }
    // Each iteration moves a batch, so items and bytes scale with kBatch.
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}

void BM_UdpTransportRoundTrip(benchmark::State& state, bool cache) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto a = make_transport(cache);
    auto b = make_transport(cache);
    // Relaxed ordering is enough, because the flag publishes no other data.
    std::atomic<bool> stop{false};
    const Locator a_loc = a.local_locator();
    std::thread echo([&] {
        // The flag is checked only between receives, so the echo thread can still be blocked in
        // b.recv when stop is set.
        while (!stop.load(std::memory_order_relaxed)) {
            auto d = b.recv();
            // With the cache, `a` sends from a per-destination socket, but
            // receives on its bound one.
            if (d) (void)b.send(a_loc, d->data.span());
        }
    });
    const std::vector<std::uint8_t> payload(size, 0xCD);
    const Locator dest = b.local_locator();
    for (auto _ : state) {
        if (!a.send(dest, payload)) state.SkipWithError("send failed");
        auto d = a.recv();
        if (!d) state.SkipWithError("recv failed");
        benchmark::DoNotOptimize(d);
    }
    // After stop is set, one more send wakes b.recv, so the echo thread sees the flag and the join
    // returns.
    stop = true;
    (void)a.send(dest, payload);
    echo.join();
    // One round trip per iteration.
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_UdpTransportThroughput, cached, true)->Arg(64)->Arg(1400)->Arg(8192)->Arg(60000);
BENCHMARK_CAPTURE(BM_UdpTransportThroughput, uncached, false)->Arg(64)->Arg(1400)->Arg(8192);
BENCHMARK(kaldrin::bench::BM_PlainSocketThroughput)->Arg(64)->Arg(1400)->Arg(8192)->Arg(60000);
// Real time is used because the echo runs on another thread and the main thread spends its wait
// blocked in recv.
BENCHMARK_CAPTURE(BM_UdpTransportRoundTrip, cached, true)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK_CAPTURE(BM_UdpTransportRoundTrip, uncached, false)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(kaldrin::bench::BM_PlainSocketRoundTrip)->Arg(64)->Arg(1400)->UseRealTime();

BENCHMARK_MAIN();
