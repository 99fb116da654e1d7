// Write throughput of the reliable writer: samples per second pushed to one
// reader in step, for small samples and for fragmented 64 KiB samples.
//
// The "WithTick" variants follow each write with a writer tick, as the
// runtime does (a local write wakes the tick): the tick then usually has
// nothing to send, so they measure what an idle tick costs per sample.
// Every benchmark also reports the heap allocations per write
// ("allocs_per_write"), which, unlike the timings, does not depend on the load
// of the machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rtps/engine/reliable_writer.hpp"
#include "support/counting_allocator.hpp"

namespace {

using namespace kaldrin::rtps;
using kaldrin::foundation::Duration;

ReliableWriter make_writer(std::uint64_t mtu, std::uint32_t fragment_size) {
    ReliableWriter w(ReliableWriterConfig{
        .writer_guid = Guid{GuidPrefix{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, EntityId::from_u32(0x00000102)},
        .vendor_id = VENDORID_KALDRIN,
        .history_limit = HistoryLimit::keep_last(32),
        .max_samples = 1024,
        .mtu = mtu,
        .fragment_size = fragment_size,
        .heartbeat_period = Duration::from_millis(100)});
    w.add_reader_proxy(ReaderProxy{
        .unicast_locators = {Locator::udpv4(127, 0, 0, 1, 7411)},
        .remote_reader_guid = Guid{GuidPrefix{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}}, EntityId::from_u32(0x00000107)}});
    return w;
}

void run(benchmark::State& state, std::size_t sample_size, std::uint64_t mtu, std::uint32_t fragment_size,
         bool with_tick) {
    ReliableWriter w = make_writer(mtu, fragment_size);
    std::vector<std::uint8_t> payload(sample_size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    std::size_t datagrams = 0;
    std::uint64_t now_us = 0;
    const std::uint64_t allocations_before = kaldrin::test::allocation_totals().count;
    for (auto _ : state) {
        auto r = w.write(payload);
        if (!r) {
            state.SkipWithError("write failed");
            break;
        }
        datagrams += r->size();
        benchmark::DoNotOptimize(r->data());
        if (with_tick) {
            // 1 µs per sample: a HEARTBEAT every 100000 samples.
            auto t = w.tick(Duration::from_micros(now_us++));
            if (!t) {
                state.SkipWithError("tick failed");
                break;
            }
            datagrams += t->size();
            benchmark::DoNotOptimize(t->data());
        }
    }
    const std::uint64_t allocations = kaldrin::test::allocation_totals().count - allocations_before;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_size));
    state.counters["datagrams_per_write"] =
        state.iterations() ? static_cast<double>(datagrams) / static_cast<double>(state.iterations()) : 0.0;
    state.counters["allocs_per_write"] =
        state.iterations() ? static_cast<double>(allocations) / static_cast<double>(state.iterations()) : 0.0;
}

void BM_Write64BytesInStep(benchmark::State& state) { run(state, 64, 1472, 1344, false); }
void BM_Write64KiBFragmented(benchmark::State& state) { run(state, 64 * 1024, 1472, 1344, false); }
void BM_Write64KiBSameHost(benchmark::State& state) { run(state, 64 * 1024, 64000, 63000, false); }
void BM_Write64BytesInStepWithTick(benchmark::State& state) { run(state, 64, 1472, 1344, true); }
void BM_Write64KiBFragmentedWithTick(benchmark::State& state) { run(state, 64 * 1024, 1472, 1344, true); }

BENCHMARK(BM_Write64BytesInStep);
BENCHMARK(BM_Write64KiBFragmented);
BENCHMARK(BM_Write64KiBSameHost);
BENCHMARK(BM_Write64BytesInStepWithTick);
BENCHMARK(BM_Write64KiBFragmentedWithTick);

}  // namespace

BENCHMARK_MAIN();
