// Samples per second from a reliable writer of one runtime to a reader of
// another over loopback, for each user transport: UDPv4 (the default), TCPv4,
// TCPv6, and layered transports whose TCP legs carry the data. The two
// runtimes sit in one process but in different SPDP multicast groups (they
// find each other through their initial peers), so no sample takes the
// in-process shortcut: every one crosses the user transport. The writer keeps
// at most a window of samples in flight; a consumer thread takes them.
//
//   scripts/netns-run build/bench/bench_user_transport_exchange
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime_config.hpp"

namespace {

using namespace kaldrin;
using dcps::UserTransportKind;
using Clock = std::chrono::steady_clock;

struct Pair {
    std::shared_ptr<dcps::DcpsRuntime> writer_rt;
    std::shared_ptr<dcps::DcpsRuntime> reader_rt;
    rtps::EntityId writer{};
    std::optional<dcps::UserSampleReceiver> samples;
};

enum Setup : int { Udp4 = 0, Tcp4 = 1, Tcp6 = 2, LayeredTcp4 = 3 };

dcps::RuntimeConfig config_for(Setup setup, std::int32_t domain, std::uint8_t group_tail) {
    auto config = dcps::RuntimeConfig::from_env();
    config.spdp_multicast_group = {239, 255, 77, group_tail};
    for (std::uint32_t i = 0; i < 2; ++i) {
        const auto port = static_cast<std::uint32_t>(7410 + 250 * domain + 2 * i);
        config.initial_peers.push_back(rtps::Locator::udpv4(127, 0, 0, 1, port));
    }
    switch (setup) {
        case Udp4: config.user_transport = UserTransportKind::UdpV4; break;
        case Tcp4: config.user_transport = UserTransportKind::TcpV4; break;
        case Tcp6: config.user_transport = UserTransportKind::TcpV6; break;
        case LayeredTcp4: config.user_transports = {UserTransportKind::TcpV4, UserTransportKind::UdpV4}; break;
    }
    return config;
}

rtps::GuidPrefix prefix(std::uint8_t tag) {
    rtps::GuidPrefix p;
    // One host id (the first four bytes) for both: the writer then uses the
    // same-host fragment size, as two participants of one host do.
    p.bytes = {0x4B, 0xBE, 0, 1, 0, 0, 0, 0, tag, 0, 0, 1};
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(p.bytes.data() + 4, &pid, 4);
    return p;
}

// One pair per setup, started once and kept for the process.
Pair* pair_for(Setup setup) {
    static std::map<int, std::unique_ptr<Pair>> pairs;
    if (auto it = pairs.find(setup); it != pairs.end()) return it->second.get();
    const std::int32_t domain = 180 + setup;
    auto pair = std::make_unique<Pair>();
    auto a =
        dcps::DcpsRuntime::start(domain, prefix(static_cast<std::uint8_t>(2 * setup)), config_for(setup, domain, 1));
    auto b = dcps::DcpsRuntime::start(domain, prefix(static_cast<std::uint8_t>(2 * setup + 1)),
                                      config_for(setup, domain, 2));
    if (!a || !b) return nullptr;
    pair->writer_rt = *a;
    pair->reader_rt = *b;
    dcps::UserWriterConfig w;
    w.topic_name = "bench";
    w.type_name = "kaldrin::RawBytes";
    w.reliable = true;
    w.history_depth = 1024;
    auto writer = pair->writer_rt->register_user_writer_kind(std::move(w), false);
    dcps::UserReaderConfig r;
    r.topic_name = "bench";
    r.type_name = "kaldrin::RawBytes";
    r.reliable = true;
    auto reader = pair->reader_rt->register_user_reader_kind(std::move(r), false);
    if (!writer || !reader) return nullptr;
    pair->writer = *writer;
    pair->samples.emplace(std::move(reader->second));
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
        if (!pair->writer_rt->user_writer_matched_subscription_handles(pair->writer).empty() &&
            !pair->reader_rt->user_reader_matched_publication_handles(reader->first).empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pair->writer_rt->user_writer_matched_subscription_handles(pair->writer).empty()) return nullptr;
    return (pairs[setup] = std::move(pair)).get();
}

// Samples in flight at most (written, not yet taken): within the writer's
// history and the UDP receive buffer, the same window for every transport.
std::uint64_t window_for(std::size_t size) { return size >= 32 * 1024 ? 8 : 128; }

void BM_UserTransportExchange(benchmark::State& state) {
    const auto setup = static_cast<Setup>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    Pair* pair = pair_for(setup);
    if (pair == nullptr) {
        state.SkipWithError("runtimes did not start or match (run under scripts/netns-run)");
        return;
    }
    const std::vector<std::uint8_t> payload(size, 0x5A);
    const std::uint64_t window = window_for(size);
    // Whatever an earlier run left behind.
    (void)pair->samples->drain();
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> stop{false};
    // A reader that takes whatever has arrived and waits on the channel only
    // when it found nothing, as an application polling take() does.
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (pair->samples->try_recv() || pair->samples->recv_until(Clock::now() + std::chrono::milliseconds(50))) {
                taken.fetch_add(1, std::memory_order_release);
            }
        }
    });
    std::uint64_t written = 0;
    for (auto _ : state) {
        while (written - taken.load(std::memory_order_acquire) >= window) std::this_thread::yield();
        if (!pair->writer_rt->write_user_sample_borrowed(pair->writer, payload)) state.SkipWithError("write failed");
        ++written;
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (taken.load() < written && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (taken.load() < written) state.SkipWithError("samples were lost");
    stop = true;
    consumer.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(written));
    state.SetBytesProcessed(static_cast<std::int64_t>(written * size));
}

void Args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"transport", "size"});
    for (const int setup : {Udp4, Tcp4, Tcp6, LayeredTcp4}) {
        for (const int size : {1024, 65536}) b->Args({setup, size});
    }
    b->UseRealTime()->MinTime(1.0);
}

BENCHMARK(BM_UserTransportExchange)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
