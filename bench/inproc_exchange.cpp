// Samples per second from a user writer to a user reader inside one process:
// between two runtimes of the process (the in-process hand-off; the same
// datagrams also travel over loopback UDP to the reader's runtime, which
// drops them as repeats) and between a writer and a reader of one runtime
// (the intra-runtime route). Beside them the floor: the same payload copied
// into a shared buffer and passed through a sample channel.
// Run inside a private network namespace: scripts/netns-run bench_inproc_exchange
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"

namespace {

using kaldrin::dcps::DcpsRuntime;
using kaldrin::dcps::RuntimeConfig;
using kaldrin::dcps::UserReaderConfig;
using kaldrin::dcps::UserSample;
using kaldrin::dcps::UserSampleReceiver;
using kaldrin::dcps::UserWriterConfig;
using kaldrin::foundation::Duration;

kaldrin::rtps::GuidPrefix prefix(std::uint8_t tag) {
    kaldrin::rtps::GuidPrefix p;
    p.bytes = {0x4B, 0xBE, tag, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return p;
}

// Runtimes live for the process.
std::shared_ptr<DcpsRuntime> start(std::int32_t domain, std::uint8_t tag) {
    RuntimeConfig c = RuntimeConfig::from_env();
    c.initial_announce_count = 0;
    c.spdp_announce_period = Duration::from_parts(60, 0);
    auto rt = DcpsRuntime::start(domain, prefix(tag), c);
    if (!rt) std::abort();
    return *rt;
}

UserWriterConfig writer_config(const char* topic) {
    UserWriterConfig c;
    c.topic_name = topic;
    c.type_name = "kaldrin::RawBytes";
    c.reliable = true;
    c.history_depth = 64;
    return c;
}

UserReaderConfig reader_config(const char* topic) {
    UserReaderConfig c;
    c.topic_name = topic;
    c.type_name = "kaldrin::RawBytes";
    c.reliable = true;
    return c;
}

struct Pair {
    std::shared_ptr<DcpsRuntime> writer_rt;
    std::shared_ptr<DcpsRuntime> reader_rt;
    kaldrin::rtps::EntityId writer;
    UserSampleReceiver reader;
};

Pair make_pair(std::int32_t domain, bool same_runtime) {
    auto writer_rt = start(domain, 1);
    auto reader_rt = same_runtime ? writer_rt : start(domain, 2);
    auto r = reader_rt->register_user_reader_kind(reader_config("Bench"), false);
    auto w = writer_rt->register_user_writer_kind(writer_config("Bench"), false);
    if (!r || !w) std::abort();
    return Pair{writer_rt, reader_rt, *w, std::move(r->second)};
}

Pair& two_runtimes() {
    static auto* p = new Pair(make_pair(222, false));
    return *p;
}

// As two_runtimes, with the reader runtime's threads stopped after matching:
// the network copies are sent but nobody receives them, which shows what
// receiving and dropping them costs the hand-off.
Pair& two_runtimes_receiver_stopped() {
    static auto* p = [] {
        auto* pair = new Pair(make_pair(224, false));
        pair->reader_rt->shutdown();
        return pair;
    }();
    return *p;
}

Pair& one_runtime() {
    static auto* p = new Pair(make_pair(223, true));
    return *p;
}

// One sample per iteration: written, then taken from the reader's channel
// (waiting when it has not arrived yet).
void run(benchmark::State& state, Pair& p) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> payload(size, 0x5A);
    std::uint64_t missing = 0;
    (void)p.reader.drain();
    for (auto _ : state) {
        if (!p.writer_rt->write_user_sample_borrowed(p.writer, payload)) state.SkipWithError("write failed");
        auto item = p.reader.try_recv();
        if (!item) {
            ++missing;
            item = p.reader.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
            if (!item) state.SkipWithError("sample not delivered");
        }
        benchmark::DoNotOptimize(item);
    }
    state.counters["waited"] = static_cast<double>(missing);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_TwoRuntimesHandOff(benchmark::State& state) { run(state, two_runtimes()); }
void BM_TwoRuntimesHandOffReceiverStopped(benchmark::State& state) { run(state, two_runtimes_receiver_stopped()); }
void BM_OneRuntimeRoute(benchmark::State& state) { run(state, one_runtime()); }

// The floor: copy the payload into a shared buffer, pass it as a sample
// through a channel, take it.
void BM_ChannelFloor(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> payload(size, 0x5A);
    auto [tx, rx] = kaldrin::foundation::make_channel<UserSample>();
    for (auto _ : state) {
        UserSample::Data d;
        d.payload = std::make_shared<const std::vector<std::uint8_t>>(payload);
        d.end = size;
        tx.send(UserSample{std::move(d)});
        auto item = rx.try_recv();
        benchmark::DoNotOptimize(item);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024)->Arg(64 * 1024); }

BENCHMARK(BM_ChannelFloor)->Apply(sizes);
BENCHMARK(BM_OneRuntimeRoute)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_TwoRuntimesHandOff)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_TwoRuntimesHandOffReceiverStopped)->Apply(sizes)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
