// Samples per second from a ReliableWriter to a ReliableReader through the
// in-memory network without loss, and the heap bytes allocated per sample
// (counted by the test support's counting allocator).
//
//   bench_reliable_exchange --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "support/counting_allocator.hpp"
#include "support/memory_network.hpp"

namespace {

using kaldrin::foundation::Duration;
using namespace kaldrin::rtps;

const Guid kWriterGuid{GuidPrefix{{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                       EntityId{{0, 0, 1}, EntityKind::UserWriterNoKey}};
const Guid kReaderGuid{GuidPrefix{{0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                       EntityId{{0, 0, 2}, EntityKind::UserReaderNoKey}};
const Locator kWriterAt = Locator::udpv4(127, 0, 0, 1, 7411);
const Locator kReaderAt = Locator::udpv4(127, 0, 0, 2, 7411);

// Args: sample size, fragment size (the datagram size is fragment size + 128).
void BM_ReliableExchange(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto fragment_size = static_cast<std::uint32_t>(state.range(1));

    ReliableWriterConfig wc;
    wc.writer_guid = kWriterGuid;
    wc.fragment_size = fragment_size;
    wc.mtu = fragment_size + 128;
    ReliableWriter writer(wc);
    ReaderProxy rp;
    rp.unicast_locators = {kReaderAt};
    rp.remote_reader_guid = kReaderGuid;
    writer.add_reader_proxy(rp);

    ReliableReaderConfig rc;
    rc.guid = kReaderGuid;
    ReliableReader reader(rc);
    WriterProxy wp;
    wp.unicast_locators = {kWriterAt};
    wp.remote_writer_guid = kWriterGuid;
    reader.add_writer_proxy(wp);

    kaldrin::test::MemoryNetwork net(1);
    net.set_faults({.min_delay = Duration::zero(), .max_delay = Duration::zero()});
    net.add_writer(writer, kWriterAt);
    auto& got = net.add_reader(reader, kReaderAt);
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
