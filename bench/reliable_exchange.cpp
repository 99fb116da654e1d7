// Samples per second from a ReliableWriter to a ReliableReader through the
// in-memory network without loss, and the heap bytes allocated per sample
// (counted by the test support's counting allocator).
//
//   bench_reliable_exchange --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/counting_allocator.hpp"
#include "support/exchange_fixture.hpp"

namespace {

using kaldrin::foundation::Duration;
using namespace kaldrin::rtps;

// Args: sample size, fragment size (the datagram size is fragment size + 128).
void BM_ReliableExchange(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto fragment_size = static_cast<std::uint32_t>(state.range(1));

    kaldrin::test::ExchangeOptions options;
    options.faults = {.min_delay = Duration::zero(), .max_delay = Duration::zero()};
    options.writer.fragment_size = fragment_size;
    options.writer.mtu = fragment_size + 128;
    options.writer.heartbeat_period = Duration::from_millis(100);
    kaldrin::test::Exchange x(options);
    auto& net = x.net;
    auto& writer = x.writer;
    auto& got = x.got;
    got.reserve(16);

    std::vector<std::uint8_t> payload(size, 0x5A);
    const Duration step = Duration::from_micros(10);
    // Warm up: match, first HEARTBEAT/ACKNACK round, fill the payload pool.
    for (int i = 0; i < 64; ++i) {
        net.write(writer, payload);
        net.step(step);
        got.clear();
    }

    const auto before = kaldrin::test::allocation_totals();
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        net.write(writer, payload);
        net.step(step);
        delivered += got.size();
        got.clear();
    }
    const auto after = kaldrin::test::allocation_totals();
    const std::uint64_t bytes = after.bytes - before.bytes;
    const std::uint64_t count = after.count - before.count;
    const auto n = static_cast<double>(state.iterations());
    if (delivered != state.iterations()) state.SkipWithError("not every sample was delivered");
    if (net.stats().engine_errors != 0 || net.stats().decode_errors != 0) state.SkipWithError("network errors");
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.SetBytesProcessed(static_cast<std::int64_t>(delivered * size));
    state.counters["alloc_bytes_per_sample"] = static_cast<double>(bytes) / n;
    state.counters["allocs_per_sample"] = static_cast<double>(count) / n;
}

BENCHMARK(BM_ReliableExchange)
    ->ArgNames({"size", "frag"})
    ->Args({64, 1344})
    ->Args({64 * 1024, 1344})
    ->Args({64 * 1024, 63000});

}  // namespace

BENCHMARK_MAIN();
