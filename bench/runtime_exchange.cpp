// Two live runtimes of this process exchanging user samples over UDP
// loopback: samples per second one way (reliable, KEEP_LAST) for 64 B,
// 1 KiB and 64 KiB samples, and the round trip of a 64 B sample (written,
// taken by an echo thread on the other runtime, written back, taken), beside
// the plain-socket floor measured in the same run.
//
//   scripts/netns-run build/bench/bench_runtime_exchange --benchmark_counters_tabular=true
//
// The runtimes are on different SPDP multicast groups and find each other
// through initial peers, so the write road hands no datagram to the other
// runtime directly: every sample crosses a socket. Live runtimes send SPDP to
// a multicast group: run this only inside the private network namespace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dcps/runtime/runtime.hpp"
#include "plain_socket_floor.hpp"

namespace {

using namespace kaldrin;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int32_t DOMAIN_ID = 150;
constexpr std::uint32_t WRITER_HISTORY = 1024;

struct Side {
    std::shared_ptr<dcps::DcpsRuntime> rt;
};

// The two runtimes and their endpoints, made once.
struct Setup {
    std::shared_ptr<dcps::DcpsRuntime> a, b;
    rtps::EntityId through;                              // a: writer "through"
    std::optional<dcps::UserSampleReceiver> through_rx;  // b: its reader
    rtps::EntityId ping, pong;
    std::optional<dcps::UserSampleReceiver> ping_rx, pong_rx;
};

rtps::GuidPrefix prefix(std::uint8_t tag) {
    // One host id: the writers choose same-host fragmentation (63000 bytes).
    rtps::GuidPrefix p;
    p.bytes = {0x4B, 0x17, 0xBE, 0x7C, tag, 0, 0, 0, 0, 0, 0, 0};
    const auto t = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
    std::memcpy(p.bytes.data() + 8, &t, 4);
    return p;
}

dcps::RuntimeConfig config(std::uint8_t group_low) {
    dcps::RuntimeConfig c;
    c.spdp_multicast_group = {239, 255, 50, group_low};
    for (std::uint32_t i = 0; i < 4; ++i) {
        c.initial_peers.push_back(
            rtps::Locator::udpv4(127, 0, 0, 1, *dcps::domain_ports(DOMAIN_ID)->metatraffic_unicast(i)));
    }
    c.initial_announce_period = foundation::Duration::from_millis(50);
    return c;
}

dcps::UserWriterConfig writer(const std::string& topic) {
    dcps::UserWriterConfig w;
    w.topic_name = topic;
    w.type_name = "kaldrin::RawBytes";
    w.reliable = true;
    w.history_depth = WRITER_HISTORY;
    return w;
}

dcps::UserReaderConfig reader(const std::string& topic) {
    dcps::UserReaderConfig r;
    r.topic_name = topic;
    r.type_name = "kaldrin::RawBytes";
    r.reliable = true;
    return r;
}

Setup& setup() {
    static Setup* s = [] {
        const char* ns = std::getenv("KALDRIN_IN_NETNS");
        if (ns == nullptr || std::string(ns) != "1") {
            std::fprintf(stderr, "run inside the private network namespace: scripts/netns-run %s\n",
                         "bench_runtime_exchange");
            std::exit(2);
        }
        auto* out = new Setup();
        auto a = dcps::DcpsRuntime::start(DOMAIN_ID, prefix(1), config(1));
        auto b = dcps::DcpsRuntime::start(DOMAIN_ID, prefix(2), config(2));
        if (!a || !b) std::abort();
        out->a = *a;
        out->b = *b;
        out->through = *out->a->register_user_writer_kind(writer("through"), false);
        out->through_rx = std::move(out->b->register_user_reader_kind(reader("through"), false)->second);
        out->ping = *out->a->register_user_writer_kind(writer("ping"), false);
        out->ping_rx = std::move(out->b->register_user_reader_kind(reader("ping"), false)->second);
        out->pong = *out->b->register_user_writer_kind(writer("pong"), false);
        out->pong_rx = std::move(out->a->register_user_reader_kind(reader("pong"), false)->second);
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until && (out->a->user_writer_matched_subscription_handles(out->through).empty() ||
                                        out->a->user_writer_matched_subscription_handles(out->ping).empty() ||
                                        out->b->user_writer_matched_subscription_handles(out->pong).empty())) {
            std::this_thread::sleep_for(10ms);
        }
        if (Clock::now() >= until) {
            std::fprintf(stderr, "the runtimes did not match\n");
            std::exit(2);
        }
        return out;
    }();
    return *s;
}

// Samples in flight at most (written, not yet taken): within the writer's
// history, so a datagram the receive buffer drops can still be repaired.
std::uint64_t window_for(std::size_t size) { return size >= 32 * 1024 ? 8 : size >= 1024 ? 128 : 256; }

void BM_RuntimeThroughput(benchmark::State& state) {
    auto& s = setup();
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> body(size, 0x5A);
    const std::uint64_t window = window_for(size);
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> stop{false};
    // A reader that takes whatever has arrived, as an application polling
    // take() does, and waits on the channel only when it found nothing.
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (s.through_rx->try_recv() || s.through_rx->recv_until(Clock::now() + 50ms)) {
                taken.fetch_add(1, std::memory_order_release);
            }
        }
    });
    std::uint64_t written = 0;
    for (auto _ : state) {
        while (written - taken.load(std::memory_order_acquire) >= window) std::this_thread::yield();
        if (!s.a->write_user_sample_borrowed(s.through, body)) state.SkipWithError("write failed");
        ++written;
    }
    const auto until = Clock::now() + 5s;
    while (taken.load() < written && Clock::now() < until) std::this_thread::sleep_for(1ms);
    if (taken.load() < written) state.SkipWithError("samples were lost");
    stop = true;
    consumer.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(written));
    state.SetBytesProcessed(static_cast<std::int64_t>(written * size));
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_RuntimeRoundTrip(benchmark::State& state) {
    auto& s = setup();
    const std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 0xCD);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            auto got = s.ping_rx->recv_until(Clock::now() + 50ms);
            if (!got) continue;
            const auto* d = got->data();
            (void)s.b->write_user_sample_borrowed(
                s.pong, std::span<const std::uint8_t>(*d->payload).subspan(d->start, d->end - d->start));
        }
    });
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!s.a->write_user_sample_borrowed(s.ping, body)) state.SkipWithError("write failed");
        if (!s.pong_rx->recv_until(t0 + 1s)) {
            state.SkipWithError("no echo within 1 s");
            break;
        }
        const auto t = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(t);
        us.push_back(t * 1e6);
    }
    stop = true;
    echo.join();
    report_percentiles(state, us);
    state.SetItemsProcessed(state.iterations());
}

// The plain-socket round trip again, with the same percentiles.
void BM_PlainSocketRoundTripPercentiles(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    bench::PlainSocket a(true);
    bench::PlainSocket b(true);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<std::uint8_t> buf(65507);
        sockaddr_in from{};
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t n = b.recv_from(buf.data(), buf.size(), &from);
            if (n >= 0) {
                ::sendto(b.fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&from), sizeof from);
            }
        }
    });
    const std::vector<std::uint8_t> payload(size, 0xCD);
    std::vector<std::uint8_t> buf(65507);
    sockaddr_in from{};
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!a.send_to(b.addr, payload)) state.SkipWithError("send failed");
        if (a.recv_from(buf.data(), buf.size(), &from) < 0) state.SkipWithError("recv failed");
        const auto t = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(t);
        us.push_back(t * 1e6);
    }
    stop = true;
    a.send_to(b.addr, payload);
    echo.join();
    report_percentiles(state, us);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RuntimeThroughput)->Arg(64)->Arg(1024)->Arg(64 * 1024)->UseRealTime()->MinTime(2.0);
BENCHMARK(kaldrin::bench::BM_PlainSocketThroughput)->Arg(64)->Arg(1024)->Arg(60000)->UseRealTime();
BENCHMARK(BM_RuntimeRoundTrip)->Arg(64)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_PlainSocketRoundTripPercentiles)->Arg(64)->UseManualTime()->MinTime(2.0);
BENCHMARK(kaldrin::bench::BM_PlainSocketRoundTrip)->Arg(64)->UseRealTime();

BENCHMARK_MAIN();
