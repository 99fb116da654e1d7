// Durability backends: stores per second of 1 KiB samples and the time to
// replay 10,000 stored samples, in memory and on disk, each beside its floor:
// - memory: copying the 1 KiB body into a deque and copying it out again;
// - disk: the bare system calls of one sample file (create, write, close,
//   rename; for replay open, read, close), without the backend's checks.
// The on-disk figures use a fresh directory under TMPDIR (else /tmp); they
// depend on that file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dcps/services/in_memory_durability.hpp"
#include "dcps/services/on_disk_durability.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kaldrin::dcps;
using kaldrin::qos::DurabilityServiceQosPolicy;
using kaldrin::qos::HistoryKind;

// Size of every stored body; the store loops report bytes as iterations times this.
constexpr std::size_t kSampleSize = 1024;
// The store benchmarks spread samples over this many keys by seq % 16, so with depth 100 every
// instance is full after 1600 stores.
constexpr int kInstances = 16;
// Replay benchmarks store exactly this many samples and treat any other replay count as failure.
constexpr std::uint64_t kReplaySamples = 10'000;
// 10,000 samples over 10 keys gives 1,000 per instance.
constexpr int kReplayInstances = 10;

// Unique scratch directory made with mkdtemp under fs::temp_directory_path(), which follows
// TMPDIR; the destructor deletes the whole tree.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer that
        // std::string::data() gives.
        std::string tmpl = (fs::temp_directory_path() / "kaldrin-bench-XXXXXX").string();
        // Aborting here stops the run before any benchmark writes to a missing path.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Only byte 0 depends on the instance, so instances 0 to 255 give distinct keys; byte 15 is the
// same for every key.
kaldrin::cdr::KeyHash key(int instance) {
    kaldrin::cdr::KeyHash k{};
    k[0] = static_cast<std::uint8_t>(instance);
    k[15] = 0x5a;
    return k;
}

std::vector<std::uint8_t> body() {
    std::vector<std::uint8_t> b(kSampleSize);
    // Each byte is i*7 truncated to 8 bits, e.g. byte 40 holds 280 - 256 = 24.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

// Sets only the depth; every other field keeps the policy's default.
DurabilityServiceQosPolicy keep_last(std::int32_t depth) {
    DurabilityServiceQosPolicy p;
    p.history_depth = depth;
    return p;
}

// Sets only the kind, so nothing is dropped and replay returns every stored sample.
DurabilityServiceQosPolicy keep_all() {
    DurabilityServiceQosPolicy p;
    p.history_kind = HistoryKind::KeepAll;
    return p;
}

// One store per iteration with seq counting up from 1; the payload is built once, outside the
// timed loop.
void store_loop(benchmark::State& state, DurabilityBackend& b) {
    const auto payload = body();
    std::uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        // Because seq starts at 1, instance 1 gets the first sample and instance 0 gets seq 16, 32
        // and so on.
        auto r = b.store(
            DurabilitySample{"Bench", payload, WallClockTime{1, 0}, key(static_cast<int>(seq % kInstances)), seq});
        // SkipWithError does not leave the loop; later iterations still run.
        if (!r) state.SkipWithError("store failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSampleSize));
}

// Untimed setup for the replay benchmarks: seq 1..10,000 over 10 keys, aborting on any failed
// store so replay never runs on a partial history.
void fill(DurabilityBackend& b) {
    const auto payload = body();
    for (std::uint64_t seq = 1; seq <= kReplaySamples; ++seq) {
        if (!b.store(DurabilitySample{"Bench", payload, WallClockTime{1, 0},
                                      key(static_cast<int>(seq % kReplayInstances)), seq})) {
            std::abort();
        }
    }
}

void replay_loop(benchmark::State& state, DurabilityBackend& b) {
    for (auto _ : state) {
        auto r = b.replay_for_topic("Bench");
        // The count check only holds after fill() into a KeepAll backend.
        if (!r || r->size() != kReplaySamples) state.SkipWithError("replay failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReplaySamples));
}

// --- memory --------------------------------------------------------------------

void BM_MemoryFloor_Store(benchmark::State& state) {
    const auto payload = body();
    // One deque per instance, copying the payload in, as the backend keeps a bounded history per
    // key.
    std::vector<std::deque<std::vector<std::uint8_t>>> slots(kInstances);
    std::uint64_t seq = 0;
    const auto depth = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // ++seq binds before %, so the slot is seq % 16, matching store_loop's key choice.
        auto& slot = slots[++seq % kInstances];
        // At depth 1 every store after a slot's first drops the previous body.
        if (slot.size() >= depth) slot.pop_front();
        slot.push_back(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
// Same depths as BM_InMemory_Store so the two rows compare directly.
BENCHMARK(BM_MemoryFloor_Store)->Arg(1)->Arg(100);

void BM_InMemory_Store(benchmark::State& state) {
    InMemoryDurabilityBackend b(keep_last(static_cast<std::int32_t>(state.range(0))));
    store_loop(state, b);
}
BENCHMARK(BM_InMemory_Store)->Arg(1)->Arg(100);

void BM_MemoryFloor_Replay10k(benchmark::State& state) {
    const auto payload = body();
    std::vector<std::vector<std::uint8_t>> kept(kReplaySamples, payload);
    for (auto _ : state) {
        // Copying the outer vector copies all 10,000 inner bodies, the least a replay returning
        // owned samples must do.
        std::vector<std::vector<std::uint8_t>> copy = kept;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReplaySamples));
}
BENCHMARK(BM_MemoryFloor_Replay10k)->Unit(benchmark::kMillisecond);

void BM_InMemory_Replay10k(benchmark::State& state) {
    InMemoryDurabilityBackend b(keep_all());
    fill(b);
    replay_loop(state, b);
}
BENCHMARK(BM_InMemory_Replay10k)->Unit(benchmark::kMillisecond);

// --- disk ------------------------------------------------------------------------

// One file per sample in one directory per instance, written to a temporary
// name and renamed; the oldest file of an instance is removed once it holds
// `depth`.
void BM_DiskFloor_Store(benchmark::State& state) {
    TempDir tmp;
    const auto payload = body();
    // Number of files each instance directory keeps.
    const auto depth = static_cast<std::uint64_t>(state.range(0));
    std::vector<std::string> dirs;
    for (int i = 0; i < kInstances; ++i) {
        dirs.push_back((tmp.path() / std::to_string(i)).string());
        fs::create_directories(dirs.back());
    }
    std::uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        const std::string& dir = dirs[seq % kInstances];
        // File index within the instance: seq 1..15 give n = 0 for instances 1..15, and seq 16
        // gives n = 1 for instance 0.
        const std::uint64_t n = seq / kInstances;
        const std::string tmp_name = dir + "/.tmp";
        // O_EXCL makes creation fail if a .tmp is left over, which ends the run through the check
        // below.
        const int fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 || ::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
            state.SkipWithError("write failed");
            // break, unlike the skips in store_loop, stops the timed loop at the first failure.
            break;
        }
        ::close(fd);
        ::rename(tmp_name.c_str(), (dir + "/" + std::to_string(n) + ".bin").c_str());
        // Keeps the newest depth files: at depth 100, writing 100.bin removes 0.bin; the unlink
        // result is ignored.
        if (n >= depth) ::unlink((dir + "/" + std::to_string(n - depth) + ".bin").c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskFloor_Store)->Arg(1)->Arg(100);

void BM_OnDisk_Store(benchmark::State& state) {
    TempDir tmp;
    // The backend gets its own root below the scratch directory, so TempDir removes it too.
    auto b = OnDiskDurabilityBackend::create(tmp.path() / "root", keep_last(static_cast<std::int32_t>(state.range(0))));
    if (!b) std::abort();
    store_loop(state, **b);
}
BENCHMARK(BM_OnDisk_Store)->Arg(1)->Arg(100);

// Reads the files the backend wrote, by their known names.
void BM_DiskFloor_Replay10k(benchmark::State& state) {
    TempDir tmp;
    // The backend writes the files, so this floor reads exactly the files BM_OnDisk_Replay10k
    // replays.
    auto b = OnDiskDurabilityBackend::create(tmp.path(), keep_all());
    if (!b) std::abort();
    fill(**b);
    std::vector<std::string> files;
    // Names are built outside the timed loop as instance_dir()/<seq>.bin, with the same seq-to-key
    // mapping fill() used.
    for (std::uint64_t seq = 1; seq <= kReplaySamples; ++seq) {
        files.push_back(((*b)->instance_dir("Bench", key(static_cast<int>(seq % kReplayInstances))) /
                         (std::to_string(seq) + ".bin"))
                            .string());
    }
    // Twice the sample size, so one read() takes a whole file.
    std::vector<std::uint8_t> buf(kSampleSize * 2);
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& f : files) {
            const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                state.SkipWithError("open failed");
                break;
            }
            total += static_cast<std::size_t>(::read(fd, buf.data(), buf.size()));
            ::close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReplaySamples));
}
BENCHMARK(BM_DiskFloor_Replay10k)->Unit(benchmark::kMillisecond);

void BM_OnDisk_Replay10k(benchmark::State& state) {
    TempDir tmp;
    auto b = OnDiskDurabilityBackend::create(tmp.path(), keep_all());
    if (!b) std::abort();
    fill(**b);
    replay_loop(state, **b);
}
BENCHMARK(BM_OnDisk_Replay10k)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main(), which runs every BENCHMARK registered above.
BENCHMARK_MAIN();
