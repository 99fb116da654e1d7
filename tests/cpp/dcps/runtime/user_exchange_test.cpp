// Two live runtimes exchanging user samples: in one process (where the write
// road also hands datagrams over directly) and in two, with fragments,
// lifecycle changes, durability, incompatible pairs, peers that leave and
// induced loss. Each test has its own domain id (120 to 139).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "dcps/runtime/ignore_filter.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/services/in_memory_durability.hpp"
#include "dcps/services/on_disk_durability.hpp"
#include "dcps/services/shape_type.hpp"
#include "rtps/wire/inline_qos.hpp"
#include "user_endpoint_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;
using test::reader_config;
using test::receive;
using test::receive_for;
using test::writer_config;

// Runs pairs of live runtimes, in this process or alongside a child process, and checks that user
// samples written on one side reach matched readers exactly once and in order. Each test starts
// its runtimes and registers writers and readers on a shared topic. It waits until discovery has
// matched them, then writes and reads through the receiver that each reader registration returns.
// Crafted peers send hand-built discovery and data datagrams, and a relay drops a share of the
// datagrams it forwards, so a test controls exactly what a runtime's ports receive.
constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

// Deterministic test body: byte i is seed + 31·i + i/256, kept to 8 bits. With seed 1 the first
// bytes are 1, 32, 63. At i = 256 the 31·i term is 7936, a multiple of 256, so only the shift term
// is left and the byte is seed + 1; this keeps each 256-byte block different from the one before
// it.
std::vector<std::uint8_t> patterned(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return b;
}

// Joins the entity id with that runtime's guid prefix, giving the instance handle other runtimes
// report for the endpoint.
InstanceHandle handle_of(const DcpsRuntime& rt, const rtps::EntityId& id) {
    return handle_of_guid(rtps::Guid{rt.guid_prefix, id});
}

// Writes each body and expects it, exactly and in order, at the reader.
void expect_exchange(DcpsRuntime& from, const rtps::EntityId& writer, UserSampleReceiver& rx,
                     const std::vector<std::vector<std::uint8_t>>& bodies) {
    // Every write must be accepted before reading starts, so the bodies go out back to back. An
    // ASSERT here returns only from this helper, and the calling test goes on.
    for (const auto& b : bodies) ASSERT_TRUE(from.write_user_sample_borrowed(writer, b));
    // Waits up to 5 s for as many samples as were written; fewer means a loss or a late delivery.
    const auto got = receive(rx, bodies.size(), 5s);
    ASSERT_EQ(got.size(), bodies.size());
    // Compares by position, so a reordering fails as surely as a changed byte; the streamed index
    // names the failing sample.
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(test::body_of(got[i]), bodies[i]) << "sample " << i;
    // Each once: the direct hand-over and the datagram that followed it count as one.
    EXPECT_TRUE(receive_for(rx, 300ms).empty());
}

// Each runtime owns one writer and one reader on crossing topics: a's writer feeds b's reader on
// "ab", and b's writer feeds a's reader on "ba". All four matches are awaited before any write.
TEST(UserExchange, BothWaysInOneProcessWithFragments) {
    auto a = test::start_runtime(120, 1);
    auto b = test::start_runtime(120, 2);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto wa = a->register_user_writer_kind(writer_config("ab"), false);
    auto ra = a->register_user_reader_kind(reader_config("ba"), false);
    auto rb = b->register_user_reader_kind(reader_config("ab"), false);
    auto wb = b->register_user_writer_kind(writer_config("ba"), false);
    ASSERT_TRUE(wa && ra && rb && wb);
    ASSERT_TRUE(test::wait_matched_writer(*a, *wa, 1));
    ASSERT_TRUE(test::wait_matched_writer(*b, *wb, 1));
    ASSERT_TRUE(test::wait_matched_reader(*a, ra->first, 1));
    ASSERT_TRUE(test::wait_matched_reader(*b, rb->first, 1));
    {
        // Both on this host: 20 KB goes in one datagram, 100 KB in two fragments.
        auto s = a->writer_slot(*wa)->lock();
        // lock() yields something testable; the braces end the lock before any sample is written.
        ASSERT_TRUE(s);
        // With these values a 20 KB body (20480 bytes) stays under 63000 and goes whole, while 100
        // KB (102400 bytes) splits into 63000 plus 39400.
        EXPECT_EQ((*s)->writer.fragment_size(), 63000u);
        EXPECT_EQ((*s)->writer.mtu(), 64000u);
    }
    // Each body has its own seed, so no two are equal even where sizes are close.
    const std::vector<std::vector<std::uint8_t>> bodies = {patterned(16, 1), patterned(20 * 1024, 2),
                                                           patterned(100 * 1024, 3), patterned(1, 4)};
    // Both directions use the same bodies, and each call also checks that no duplicate follows.
    expect_exchange(*a, *wa, rb->second, bodies);
    expect_exchange(*b, *wb, ra->second, bodies);
}

// Two threads write to one writer at once. Its local reader (fed by the
// route) and a reader of another runtime (fed by the reliability protocol)
// see the samples in one order: the writer's sequence order.
TEST(UserExchange, ConcurrentWritesReachLocalAndRemoteReadersInOneOrder) {
    auto a = test::start_runtime(134, 25);
    auto b = test::start_runtime(134, 26);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto wc = writer_config("C");
    // Deep enough to hold all 4000 samples the two threads write.
    wc.history_depth = 10000;
    auto w = a->register_user_writer_kind(wc, false);
    auto local = a->register_user_reader_kind(reader_config("C"), false);
    auto remote = b->register_user_reader_kind(reader_config("C"), false);
    ASSERT_TRUE(w && local && remote);
    // Two subscriptions: a's own reader and b's.
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 2));
    ASSERT_TRUE(test::wait_matched_reader(*b, remote->first, 1));
    constexpr std::uint32_t PER_THREAD = 2000;
    std::vector<std::thread> writers;
    for (std::uint32_t t = 0; t < 2; ++t) {
        // Thread 0 writes indices 1 to 2000 and thread 1 writes 100001 to 102000, so each value
        // names its thread and its place in that thread's run. A failing ASSERT here leaves only
        // this lambda, which ends that thread's loop.
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 1; i <= PER_THREAD; ++i) {
                ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(t * 100000 + i, 8)));
            }
        });
    }
    // All writes have finished before reading, so the reader queues must already hold or soon get
    // every sample.
    for (auto& t : writers) t.join();
    // Maps received samples to the indices written into their bodies.
    const auto order_of = [](const std::vector<UserSample>& items) {
        std::vector<std::uint32_t> out;
        for (const auto& item : items) out.push_back(test::index_of(test::body_of(item)));
        return out;
    };
    const auto at_local = order_of(receive(local->second, 2 * PER_THREAD, 10s));
    const auto at_remote = order_of(receive(remote->second, 2 * PER_THREAD, 10s));
    ASSERT_EQ(at_local.size(), 2 * PER_THREAD);
    ASSERT_EQ(at_remote.size(), 2 * PER_THREAD);
    // The same sequence at both readers: whatever interleaving the two threads produced is seen
    // identically on the local and the remote path.
    EXPECT_EQ(at_local, at_remote);
    // Each thread's own samples in its order, at both.
    for (const auto* seen : {&at_local, &at_remote}) {
        std::uint32_t next[2] = {1, 1};
        for (const auto v : *seen) {
            // Example: 100007 gives thread 1 and per-thread count 7, which must be the next count
            // expected for that thread.
            const std::uint32_t t = v / 100000;
            ASSERT_LT(t, 2u);
            ASSERT_EQ(v % 100000, next[t]);
            ++next[t];
        }
    }
}

// A keyed writer has a local and a remote reader. One data sample is followed by three lifecycle
// changes for the same key, and both readers must see all four in write order.
TEST(UserExchange, KeyedSamplesDisposeAndUnregisterReachEveryReader) {
    auto a = test::start_runtime(121, 3);
    auto b = test::start_runtime(121, 4);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto w = a->register_user_writer_kind(writer_config("Circle", test::SHAPE_TYPE), true);
    auto local = a->register_user_reader_kind(reader_config("Circle", test::SHAPE_TYPE), true);
    auto remote = b->register_user_reader_kind(reader_config("Circle", test::SHAPE_TYPE), true);
    ASSERT_TRUE(w && local && remote);
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 2));
    std::vector<std::uint8_t> body;
    ASSERT_TRUE(ShapeType::encode({"BLUE", 10, 20, 30}, body));
    // Hash of a shape with only the color set. Each lifecycle write below passes it explicitly,
    // and the readers must report it back unchanged.
    const auto key = ShapeType::key({"BLUE", 0, 0, 0}).hash;
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, body));
    // Kinds 1, 2 and 3 are expected back as disposed, unregistered, and both, in that order.
    ASSERT_TRUE(a->write_user_lifecycle(*w, key, 1));
    ASSERT_TRUE(a->write_user_lifecycle(*w, key, 2));
    ASSERT_TRUE(a->write_user_lifecycle(*w, key, 3));
    for (auto* rx : {&local->second, &remote->second}) {
        const auto got = receive(*rx, 4, 3s);
        ASSERT_EQ(got.size(), 4u);
        // A non-null data() marks a data sample rather than a lifecycle change.
        ASSERT_NE(got[0].data(), nullptr);
        const auto decoded = ShapeType::decode(test::body_of(got[0]));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->color, "BLUE");
        const rtps::ChangeKind kinds[] = {rtps::ChangeKind::NotAliveDisposed, rtps::ChangeKind::NotAliveUnregistered,
                                          rtps::ChangeKind::NotAliveDisposedUnregistered};
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(got[i + 1].lifecycle(), nullptr);
            EXPECT_EQ(got[i + 1].lifecycle()->key_hash, key);
            EXPECT_EQ(got[i + 1].lifecycle()->kind, kinds[i]);
        }
        // Nothing beyond the four within 200 ms: each change arrives once at each reader.
        EXPECT_TRUE(receive_for(*rx, 200ms).empty());
    }
}

// The remote reader is registered from another thread 100 ms after the local one. The writer side
// is still expected to list it first.
TEST(UserExchange, MatchedHandlesRemoteFirstThenLocal) {
    auto a = test::start_runtime(122, 5);
    auto b = test::start_runtime(122, 6);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto w = a->register_user_writer_kind(writer_config("M"), false);
    auto local = a->register_user_reader_kind(reader_config("M"), false);
    ASSERT_TRUE(w && local);
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        (void)b->register_user_reader_kind(reader_config("M"), false);
    });
    // The remote match wakes the writer side's waiters.
    bool woken = false;
    // Up to 50 waits of 100 ms, about 5 s in all. A match event alone is not enough: the loop ends
    // only once both subscriptions are listed.
    for (int i = 0; i < 50 && !woken; ++i) {
        woken = a->wait_match_event(foundation::Duration::from_millis(100)) &&
                a->user_writer_matched_subscription_handles(*w).size() == 2;
    }
    // Joined before any check, so b's registration has certainly happened.
    later.join();
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 2));
    // b has a single reader, so the first entry of its snapshot is the one the thread registered.
    const auto remote_reader = b->reader_slots_snapshot().at(0).first;
    // The expected order puts b's reader before a's own, even though the local one was registered
    // first.
    EXPECT_EQ(a->user_writer_matched_subscription_handles(*w),
              (std::vector<InstanceHandle>{handle_of(*b, remote_reader), handle_of(*a, local->first)}));
    ASSERT_TRUE(test::wait_matched_reader(*b, remote_reader, 1));
    EXPECT_EQ(b->user_reader_matched_publication_handles(remote_reader),
              std::vector<InstanceHandle>{handle_of(*a, *w)});
    EXPECT_EQ(a->user_reader_matched_publication_handles(local->first), std::vector<InstanceHandle>{handle_of(*a, *w)});
    // Unknown endpoints: nothing, never an error.
    const rtps::EntityId unknown{{9, 9, 9}, rtps::EntityKind::UserWriterNoKey};
    EXPECT_TRUE(a->user_writer_matched_subscription_handles(unknown).empty());
    EXPECT_EQ(a->user_writer_offered_deadline_missed(unknown), 0u);
    // The local reader is known, but nothing was written to it, so it has lost nothing.
    EXPECT_EQ(a->user_reader_sample_lost(local->first), 0u);
}

// w is offered in partition "a" to three readers of b that differ in partition or durability. A
// best-effort writer faces a reliable reader on "Q2". Only the reader sharing partition "a" may
// match, and each incompatible pair must be counted exactly once, however often matching runs.
TEST(UserExchange, PartitionsAndIncompatibleQosKeepPairsApartCountedOnce) {
    auto sink = std::make_shared<test::RecordingSink>();
    auto config = test::quiet_config();
    // The sink records a's named events, which are used below to count how many incompatibility
    // reports were raised.
    config.sink = sink;
    auto a = test::start_runtime(123, 7, config);
    auto b = test::start_runtime(123, 8);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto wc = writer_config("Q");
    wc.partitions = {"a"};
    auto w = a->register_user_writer_kind(wc, false);
    auto best_effort_config = writer_config("Q2");
    best_effort_config.reliable = false;
    auto w_best_effort = a->register_user_writer_kind(best_effort_config, false);
    auto other_partition = reader_config("Q");
    other_partition.partitions = {"b"};
    auto durable = reader_config("Q");
    durable.partitions = {"a"};
    durable.durability_kind = DURABILITY_TRANSIENT_LOCAL;
    auto ok = reader_config("Q");
    // Overlaps w's partitions only in "a"; this is the one reader that matches w.
    ok.partitions = {"x", "a"};
    auto r1 = b->register_user_reader_kind(other_partition, false);
    auto r2 = b->register_user_reader_kind(durable, false);
    auto r3 = b->register_user_reader_kind(ok, false);
    auto r4 = b->register_user_reader_kind(reader_config("Q2"), false);  // reliable
    ASSERT_TRUE(w && w_best_effort && r1 && r2 && r3 && r4);
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 1));
    // Two incompatible readers for w: r1 by partition and r2 by durability.
    ASSERT_TRUE(test::eventually([&] { return a->user_writer_offered_incompatible_qos(*w).total_count == 2; }, 5s));
    ASSERT_TRUE(
        test::eventually([&] { return b->user_reader_requested_incompatible_qos(r4->first).total_count == 1; }, 5s));
    // More discovery traffic: matching passes again and again on both sides.
    for (int i = 0; i < 4; ++i) {
        // New endpoints on unrelated topics cause more discovery traffic, giving matching more
        // chances to count the same pairs again.
        ASSERT_TRUE(b->register_user_reader_kind(reader_config("Q3"), false));
        ASSERT_TRUE(a->register_user_writer_kind(writer_config("Q4"), false));
    }
    // Time for that traffic to be processed before the counts are read.
    std::this_thread::sleep_for(500ms);
    const auto offered = a->user_writer_offered_incompatible_qos(*w);
    EXPECT_EQ(offered.total_count, 2);
    // One count per policy id. r1 differs from w only in partition and r2 only in durability, so
    // 10 and 2 are the ids these mismatches are reported under, as the per-reader checks below
    // confirm.
    EXPECT_EQ(offered.policies, (std::vector<QosPolicyCount>{{10, 1}, {2, 1}}));
    EXPECT_EQ(sink->named("qos.incompatible.offered").size(), 3u);  // two for w, one for the best-effort writer
    // On the reader side, each mismatched reader counts its one writer once.
    EXPECT_EQ(b->user_reader_requested_incompatible_qos(r1->first).total_count, 1);
    EXPECT_EQ(b->user_reader_requested_incompatible_qos(r1->first).last_policy_id, 10);
    EXPECT_EQ(b->user_reader_requested_incompatible_qos(r2->first).last_policy_id, 2);
    const auto reliability = b->user_reader_requested_incompatible_qos(r4->first);
    EXPECT_EQ(reliability.total_count, 1);
    // The best-effort writer and the reliable reader are both charged id 11, each from its own
    // side.
    EXPECT_EQ(reliability.last_policy_id, 11);
    EXPECT_EQ(a->user_writer_offered_incompatible_qos(*w_best_effort).last_policy_id, 11);
    // Only the compatible pair exchanges samples.
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{1}));
    // The best-effort writer has no matched reader, so its sample {2} must reach nobody, r4
    // included.
    ASSERT_TRUE(a->write_user_sample_borrowed(*w_best_effort, std::vector<std::uint8_t>{2}));
    EXPECT_EQ(receive(r3->second, 1, 2s).size(), 1u);
    // The 200 ms spent here also gives any stray delivery to the other readers time to arrive, so
    // they are checked only briefly.
    EXPECT_TRUE(receive_for(r1->second, 200ms).empty());
    EXPECT_TRUE(receive_for(r2->second, 10ms).empty());
    EXPECT_TRUE(receive_for(r4->second, 10ms).empty());
    // Still one subscription after all the extra matching passes.
    EXPECT_EQ(a->user_writer_matched_subscription_handles(*w).size(), 1u);
}

// Forty samples are written before any reader exists. Each transient-local reader that joins later
// gets all forty in order, and no reader gets them twice.
TEST(UserExchange, TransientLocalGivesEveryLateJoinerWhatItKeepsOnce) {
    auto a = test::start_runtime(124, 9);
    auto b = test::start_runtime(124, 10);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto wc = writer_config("TL");
    wc.durability_kind = DURABILITY_TRANSIENT_LOCAL;
    // Depth 50 is above the 40 samples written, so all of them fit in the history kept for late
    // joiners.
    wc.history_depth = 50;
    auto w = a->register_user_writer_kind(wc, false);
    ASSERT_TRUE(w);
    for (std::uint32_t i = 1; i <= 40; ++i) ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(i, 200)));
    std::vector<UserSampleReceiver> readers;
    for (int n = 0; n < 2; ++n) {
        auto rc = reader_config("TL");
        rc.durability_kind = DURABILITY_TRANSIENT_LOCAL;
        // Readers join one after the other; the second joins only after the first has its full
        // history.
        auto r = b->register_user_reader_kind(rc, false);
        ASSERT_TRUE(r);
        const auto got = receive(r->second, 40, 5s);
        ASSERT_EQ(got.size(), 40u) << "late joiner " << n;
        for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(test::index_of(test::body_of(got[i])), i + 1);
        // Receivers are kept so they can still be read after this loop.
        readers.push_back(std::move(r->second));
    }
    // The first reader was not given the history a second time.
    EXPECT_TRUE(receive_for(readers[0], 300ms).empty());
    // Sample 41 is live data: each reader must get it exactly once, and nothing else within the
    // window.
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(41, 200)));
    for (auto& rx : readers) {
        const auto got = receive_for(rx, 500ms);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(test::index_of(test::body_of(got[0])), 41u);
    }
}

// The writer's durability backend already holds samples 1 to 3 when the writer is created. Samples
// 4 and 5 are both stored there and written, so each late reader must get 1 to 5 once, with no
// second copy of 4 and 5.
TEST(UserExchange, TransientWriterReplaysItsBackendToEveryLateJoiner) {
    auto a = test::start_runtime(125, 11);
    auto b = test::start_runtime(125, 12);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    qos::DurabilityServiceQosPolicy service;
    service.history_depth = 100;
    // In-memory backend configured with a history depth of 100.
    auto backend = std::make_shared<InMemoryDurabilityBackend>(service);
    // Kept before this writer existed (a previous incarnation of it).
    for (std::uint32_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(backend->store(DurabilitySample{"TR", test::numbered_body(i, 16), WallClockTime::now(), {}, i}));
    }
    auto wc = writer_config("TR");
    wc.durability_kind = DURABILITY_TRANSIENT;
    // As a data writer keeps it: at least what its durability service keeps.
    wc.history_depth = 100;
    // Registration with the backend; samples 1 to 3 can reach readers only through it, since this
    // writer never wrote them.
    auto w = a->register_user_writer_kind(wc, false, backend);
    ASSERT_TRUE(w);
    for (std::uint32_t i = 4; i <= 5; ++i) {
        const auto body = test::numbered_body(i, 16);
        ASSERT_TRUE(backend->store(DurabilitySample{"TR", body, WallClockTime::now(), {}, i}));
        ASSERT_TRUE(a->write_user_sample_borrowed(*w, body));
    }
    // Expects exactly five samples, indices 1 to 5 in order, and nothing more for 200 ms; who
    // names the reader in failure messages.
    const auto expect_all = [](UserSampleReceiver& rx, const char* who) {
        const auto got = receive(rx, 5, 5s);
        ASSERT_EQ(got.size(), 5u) << who;
        for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(test::index_of(test::body_of(got[i])), i + 1) << who;
        EXPECT_TRUE(receive_for(rx, 200ms).empty()) << who;
    };
    // Two remote readers and then a local one join one at a time, each after the previous one has
    // been served.
    auto remote1 = b->register_user_reader_kind(reader_config("TR"), false);
    ASSERT_TRUE(remote1);
    expect_all(remote1->second, "first remote reader");
    auto remote2 = b->register_user_reader_kind(reader_config("TR"), false);
    ASSERT_TRUE(remote2);
    expect_all(remote2->second, "second remote reader");
    auto local = a->register_user_reader_kind(reader_config("TR"), false);
    ASSERT_TRUE(local);
    expect_all(local->second, "local reader");
    // Serving the later joiners must not resend to the first one.
    EXPECT_TRUE(receive_for(remote1->second, 100ms).empty());
}

// An earlier child process stores six 300-byte samples on disk and exits. A writer created here
// over the same directory must replay them to a remote and a local reader.
TEST(UserExchange, PersistentWriterReplaysFilesOfAnEarlierProcess) {
    // The process id and clock ticks make the directory unique to this run.
    const auto dir =
        std::filesystem::temp_directory_path() / ("kaldrin-persist-test-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(test::Clock::now().time_since_epoch().count()));
    // Removes the directory when the test ends, however it ends; the error_code overload keeps
    // removal failures from throwing inside a destructor.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    {
        // The block ends with the child waited for, so it has exited with status 0 before the
        // directory is opened here.
        test::ChildPeer earlier(
            {"--domain", "126", "--tag", "201", "--store-persistent", dir.string(), "P", "6", "300"}, {}, "user_peer");
        const auto line = earlier.wait_for("stored", 10s);
        ASSERT_TRUE(line) << "the earlier process did not store";
        // The child reports how many samples it stored; six are expected back below.
        EXPECT_EQ(*line, "stored 6");
        EXPECT_EQ(earlier.wait(), 0);
    }
    auto a = test::start_runtime(126, 13);
    auto b = test::start_runtime(126, 14);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    qos::DurabilityServiceQosPolicy service;
    service.history_depth = 1000;
    // create() yields something testable; its value is passed to the writer as its backend.
    auto backend = OnDiskDurabilityBackend::create(dir, service);
    ASSERT_TRUE(backend);
    auto wc = writer_config("P");
    wc.durability_kind = DURABILITY_PERSISTENT;
    wc.history_depth = 1000;
    // No sample is written here, so whatever the readers get comes from the files.
    auto w = a->register_user_writer_kind(wc, false, *backend);
    ASSERT_TRUE(w);
    auto remote = b->register_user_reader_kind(reader_config("P"), false);
    auto local = a->register_user_reader_kind(reader_config("P"), false);
    ASSERT_TRUE(remote && local);
    for (auto* rx : {&remote->second, &local->second}) {
        const auto got = receive(*rx, 6, 5s);
        ASSERT_EQ(got.size(), 6u);
        // Bodies must equal numbered_body for 1 to 6 at 300 bytes, in that order.
        for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(test::body_of(got[i]), test::numbered_body(i + 1, 300));
    }
}

// A child peer is told to echo what it reads on "ping" onto "pong" for up to 20 s. This test
// writes on "ping" and reads on "pong", and the child must report ready before this runtime
// starts.
TEST(UserExchange, TwoProcessesBothWays) {
    test::ChildPeer child({"--domain", "127", "--tag", "202", "--echo", "ping", "pong", "--seconds", "20"}, {},
                          "user_peer");
    ASSERT_TRUE(child.wait_for("ready", 5s));
    auto a = test::start_runtime(127, 15);
    ASSERT_TRUE(a);
    test::Shutdown done{{a}};
    auto w = a->register_user_writer_kind(writer_config("ping"), false);
    auto r = a->register_user_reader_kind(reader_config("pong"), false);
    ASSERT_TRUE(w && r);
    // Both local endpoints are matched with the child's before any write.
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 1));
    ASSERT_TRUE(test::wait_matched_reader(*a, r->first, 1));
    // The peer's echo writer must know our reader too, or the first echo
    // (written before that match) is rightly not sent to it.
    ASSERT_TRUE(child.wait_for("echo matched", 5s));
    // The echo comes back over the network only: the peer is another process.
    expect_exchange(*a, *w, r->second,
                    {patterned(16, 9), patterned(20 * 1024, 8), patterned(100 * 1024, 7), patterned(3, 6)});
}

// Keyed variant of the echo. Two shapes, then a dispose of BLUE and an unregister of RED, must
// come back in write order with their key hashes and kinds intact.
TEST(UserExchange, TwoProcessesKeyedWithDisposeAndUnregister) {
    test::ChildPeer child({"--domain", "131", "--tag", "205", "--echo-shape", "there", "back", "--seconds", "20"}, {},
                          "user_peer");
    ASSERT_TRUE(child.wait_for("ready", 5s));
    auto a = test::start_runtime(131, 20);
    ASSERT_TRUE(a);
    test::Shutdown done{{a}};
    auto w = a->register_user_writer_kind(writer_config("there", test::SHAPE_TYPE), true);
    auto r = a->register_user_reader_kind(reader_config("back", test::SHAPE_TYPE), true);
    ASSERT_TRUE(w && r);
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 1));
    ASSERT_TRUE(test::wait_matched_reader(*a, r->first, 1));
    ASSERT_TRUE(child.wait_for("echo matched", 5s));
    std::vector<std::uint8_t> red, blue;
    ASSERT_TRUE(ShapeType::encode({"RED", 1, 2, 3}, red));
    ASSERT_TRUE(ShapeType::encode({"BLUE", 4, 5, 6}, blue));
    // Key hashes built from shapes carrying only the color; the lifecycle writes pass them
    // explicitly and the echo must carry them back.
    const auto red_key = ShapeType::key({"RED", 0, 0, 0}).hash;
    const auto blue_key = ShapeType::key({"BLUE", 0, 0, 0}).hash;
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, red));
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, blue));
    // Kind 1 for BLUE and 2 for RED, expected back as disposed and unregistered.
    ASSERT_TRUE(a->write_user_lifecycle(*w, blue_key, 1));
    ASSERT_TRUE(a->write_user_lifecycle(*w, red_key, 2));
    const auto got = receive(r->second, 4, 5s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(test::body_of(got[0]), red);
    EXPECT_EQ(test::body_of(got[1]), blue);
    ASSERT_NE(got[2].lifecycle(), nullptr);
    EXPECT_EQ(got[2].lifecycle()->key_hash, blue_key);
    EXPECT_EQ(got[2].lifecycle()->kind, rtps::ChangeKind::NotAliveDisposed);
    ASSERT_NE(got[3].lifecycle(), nullptr);
    EXPECT_EQ(got[3].lifecycle()->key_hash, red_key);
    EXPECT_EQ(got[3].lifecycle()->kind, rtps::ChangeKind::NotAliveUnregistered);
}

// a ignores b first as a whole participant, then a single subscription of b. In both cases a's
// writer must list no matched subscription, while in the first case b still matches a's writer.
TEST(UserExchange, IgnoredParticipantsAndEndpointsAreNotMatched) {
    auto a = test::start_runtime(132, 21);
    auto b = test::start_runtime(132, 22);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto filter = std::make_shared<IgnoreFilter>();
    // The participant handle is built from b's prefix and the fixed participant entity id.
    filter->ignore_participant(handle_of_guid(rtps::Guid{b->guid_prefix, rtps::ENTITYID_PARTICIPANT}));
    a->attach_ignore_filter(filter);
    auto w = a->register_user_writer_kind(writer_config("I"), false);
    auto r = b->register_user_reader_kind(reader_config("I"), false);
    ASSERT_TRUE(w && r);
    // B matches A's writer; A never takes B's reader.
    ASSERT_TRUE(test::wait_matched_reader(*b, r->first, 1));
    // A fixed wait rather than a condition, because the check is that no match appears within it.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(a->user_writer_matched_subscription_handles(*w).empty());
    // An ignored subscription alone is enough too.
    auto filter2 = std::make_shared<IgnoreFilter>();
    // r2 is registered before filter2 is attached, and w2 is created after.
    auto r2 = b->register_user_reader_kind(reader_config("I2"), false);
    ASSERT_TRUE(r2);
    filter2->ignore_subscription(handle_of_guid(rtps::Guid{b->guid_prefix, r2->first}));
    a->attach_ignore_filter(filter2);
    auto w2 = a->register_user_writer_kind(writer_config("I2"), false);
    ASSERT_TRUE(w2);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(a->user_writer_matched_subscription_handles(*w2).empty());
}

// a's writer sizes its fragments by where its readers live. With only b on this host it uses
// 63000/64000, with a reader on another host 1344/1472, and it returns to the first pair once that
// reader is gone.
TEST(UserExchange, FragmentationFollowsWhereTheReadersLive) {
    auto a = test::start_runtime(133, 23);
    auto b = test::start_runtime(133, 24);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto w = a->register_user_writer_kind(writer_config("F"), false);
    ASSERT_TRUE(w && b->register_user_reader_kind(reader_config("F"), false));
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 1));
    const auto layout = [&] {
        auto s = a->writer_slot(*w)->lock();
        return std::pair{(*s)->writer.fragment_size(), (*s)->writer.mtu()};
    };
    EXPECT_EQ(layout(), (std::pair<std::uint32_t, std::uint64_t>{63000, 64000}));
    // A reader of another host (another host id in its prefix).
    test::CraftedPeer far(219);
    // Discovery unicast port of the first participant in domain 133, where the crafted
    // announcement and records are sent.
    const std::uint16_t meta = *domain_ports(133)->metatraffic_unicast(0);
    far.socket.send_to(LOCALHOST, meta, far.announcement());
    // Gives a time to take in the announcement before the subscription record naming that
    // participant arrives.
    std::this_thread::sleep_for(100ms);
    rtps::records::SubscriptionBuiltinTopicData sub;
    sub.endpoint_guid = rtps::Guid{far.prefix, rtps::EntityId{{0, 0, 9}, rtps::EntityKind::UserReaderNoKey}};
    sub.participant_guid = rtps::Guid{far.prefix, rtps::ENTITYID_PARTICIPANT};
    sub.topic_name = "F";
    sub.type_name = test::RAW_TYPE;
    // Builds one discovery datagram from the crafted peer. It carries a subscription record as
    // payload when lifecycle is empty, and otherwise only the lifecycle inline QoS with no
    // payload. Sequence numbers 1 then 2 let the second be taken as a new change.
    const auto sedp_data = [&](rtps::SequenceNumber sn, std::optional<rtps::ParameterList> lifecycle) {
        rtps::DataSubmessage d;
        d.reader_id = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER;
        d.writer_id = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER;
        d.writer_sn = sn;
        if (lifecycle) {
            d.inline_qos = std::move(lifecycle);
        } else {
            d.serialized_payload = rtps::make_shared_octets(*sub.to_pl_cdr_le());
        }
        return *rtps::encode_data_datagram(far.prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                           std::span<const rtps::DataSubmessage>(&d, 1));
    };
    far.socket.send_to(LOCALHOST, meta, sedp_data(1, std::nullopt));
    // Two matched subscriptions now: b's reader and the crafted one.
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 2, 3s));
    EXPECT_EQ(layout(), (std::pair<std::uint32_t, std::uint64_t>{1344, 1472}));
    // It goes away: every reader left lives here again.
    far.socket.send_to(
        LOCALHOST, meta,
        sedp_data(2, rtps::lifecycle_inline_qos(sub.endpoint_guid.to_bytes(),
                                                rtps::STATUS_INFO_DISPOSED | rtps::STATUS_INFO_UNREGISTERED)));
    // The dispose+unregister removes the crafted subscription, leaving b's reader alone.
    ASSERT_TRUE(test::eventually([&] { return a->user_writer_matched_subscription_handles(*w).size() == 1; }, 3s));
    EXPECT_EQ(layout(), (std::pair<std::uint32_t, std::uint64_t>{63000, 64000}));
}

// A child with a 1 s lease reads a's topic and writes the topic a reads. Once it is killed, lease
// expiry alone must unmatch it and report its writer as departed, and a later child must be
// matched afresh.
TEST(UserExchange, PeerThatLeavesIsUnmatched) {
    auto a = test::start_runtime(128, 16);
    ASSERT_TRUE(a);
    test::Shutdown done{{a}};
    auto w = a->register_user_writer_kind(writer_config("to-child"), false);
    auto r = a->register_user_reader_kind(reader_config("from-child"), false);
    ASSERT_TRUE(w && r);
    test::ChildPeer child(
        {"--domain", "128", "--tag", "203", "--lease-ms", "1000", "--reader", "to-child", "--writer", "from-child"}, {},
        "user_peer");
    const auto ready = child.wait_for("ready", 5s);
    ASSERT_TRUE(ready);
    // The ready line is "ready " followed by the prefix in hex; substr(6) skips those six
    // characters.
    const auto child_prefix = test::prefix_from_hex(ready->substr(6));
    ASSERT_TRUE(child_prefix);
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 1));
    ASSERT_TRUE(test::wait_matched_reader(*a, r->first, 1));
    // Handle of the child's writer, kept to compare with what is reported once it departs.
    const auto child_writer = a->user_reader_matched_publication_handles(r->first).at(0);
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(1, 8)));
    ASSERT_TRUE(child.wait_for("got 1 8", 3s));
    // Nothing has departed while the child is alive.
    EXPECT_TRUE(a->take_departed_writers(r->first).empty());

    // SIGKILL cannot be caught, so the child sends nothing on the way out; only its lease running
    // out can remove it.
    child.kill(SIGKILL);
    child.wait();
    // Its lease (1 s) passes: it is forgotten, and with it its endpoints.
    ASSERT_TRUE(test::eventually(
        [&] {
            // Both sides must be emptied: the child's reader from the writer and its writer from
            // the reader.
            return a->user_writer_matched_subscription_handles(*w).empty() &&
                   a->user_reader_matched_publication_handles(r->first).empty();
        },
        5s));
    // The first take returns the child's writer; the second, below, must return nothing, since
    // taking drains the list.
    const auto departed = a->take_departed_writers(r->first);
    ASSERT_EQ(departed.size(), 1u);
    EXPECT_EQ(departed[0].prefix, *child_prefix);
    EXPECT_EQ(handle_of_guid(departed[0]), child_writer);
    EXPECT_TRUE(a->take_departed_writers(r->first).empty());
    {
        auto s = a->writer_slot(*w)->lock();
        ASSERT_TRUE(s);
        // The writer keeps no proxy for the departed reader.
        EXPECT_TRUE((*s)->writer.reader_proxies().empty());
    }
    // Writing to nobody is fine; a peer that comes back is matched afresh.
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(2, 8)));
    // A new child with only a reader and no lease option; it must be matched and receive sample 3
    // of 8 bytes.
    test::ChildPeer again({"--domain", "128", "--tag", "204", "--reader", "to-child"}, {}, "user_peer");
    ASSERT_TRUE(again.wait_for("ready", 5s));
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 1));
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(3, 8)));
    EXPECT_TRUE(again.wait_for("got 3 8", 3s));
}

// A crafted peer announces a keyed writer to a's reader, updates its record with a new ownership
// strength, and sends one sample carrying it. It then deletes the writer with a dispose+unregister
// record, and the reader must forget the writer completely.
TEST(UserExchange, EndpointDisposedOverSedpIsUnmatched) {
    auto a = test::start_runtime(129, 17);
    ASSERT_TRUE(a);
    test::Shutdown done{{a}};
    auto r = a->register_user_reader_kind(reader_config("Square", test::SHAPE_TYPE), true);
    ASSERT_TRUE(r);
    test::CraftedPeer peer(218);
    const std::uint16_t meta = *domain_ports(129)->metatraffic_unicast(0);
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    // Time for the announcement to be taken in before the publication record arrives.
    std::this_thread::sleep_for(100ms);
    peer.socket.send_to(LOCALHOST, meta, peer.sedp_publication("Square", 1, 5));
    // One matched publication: the crafted writer that remote names below.
    ASSERT_TRUE(test::wait_matched_reader(*a, r->first, 1, 3s));
    const rtps::Guid remote{peer.prefix, rtps::EntityId{{0, 0, 5}, rtps::EntityKind::UserWriterWithKey}};
    {
        auto s = a->reader_slot(r->first)->lock();
        ASSERT_TRUE(s);
        EXPECT_NE((*s)->reader.find_writer(remote), nullptr);
    }
    // An update of the record changes the writer's strength; the samples
    // that follow carry it.
    {
        // Same endpoint guid as the matched writer, so this record is an update rather than a new
        // writer.
        rtps::records::PublicationBuiltinTopicData pub;
        pub.endpoint_guid = remote;
        pub.participant_guid = rtps::Guid{peer.prefix, rtps::ENTITYID_PARTICIPANT};
        pub.topic_name = "Square";
        pub.type_name = test::SHAPE_TYPE;
        pub.ownership_strength = 9;
        rtps::DataSubmessage update;
        update.reader_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER;
        update.writer_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
        update.writer_sn = 2;
        update.serialized_payload = rtps::make_shared_octets(*pub.to_pl_cdr_le());
        peer.socket.send_to(
            LOCALHOST, meta,
            *rtps::encode_data_datagram(peer.prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                        std::span<const rtps::DataSubmessage>(&update, 1)));
        ASSERT_TRUE(test::eventually(
            [&] {
                auto s = a->reader_slot(r->first)->lock();
                // Polled under the slot lock until the strength from the update is seen.
                return s && (*s)->writer_strengths[remote] == 9;
            },
            3s));
        std::vector<std::uint8_t> body{0, 1, 0, 0};
        ASSERT_TRUE(ShapeType::encode({"RED", 1, 1, 1}, body));
        rtps::DataSubmessage sample;
        sample.reader_id = r->first;
        sample.writer_id = remote.entity_id;
        sample.writer_sn = 1;
        sample.serialized_payload = rtps::make_shared_octets(body);
        // Sent to a's user-data unicast port, not the discovery port, and addressed to the reader
        // by its entity id.
        peer.socket.send_to(
            LOCALHOST, static_cast<std::uint16_t>(a->user_unicast->local_locator().port),
            *rtps::encode_data_datagram(peer.prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                        std::span<const rtps::DataSubmessage>(&sample, 1)));
        const auto got = receive(r->second, 1, 2s);
        ASSERT_EQ(got.size(), 1u);
        // The sample carries the strength from the updated record.
        EXPECT_EQ(got[0].data()->ownership_strength, 9);
        EXPECT_EQ(got[0].data()->writer_guid, remote);
    }
    // The form both independent peers send when they delete a writer.
    rtps::DataSubmessage d;
    // writer_sn 3 continues after the update. The inline QoS names the writer's guid and marks it
    // disposed and unregistered, with no payload.
    d.reader_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER;
    d.writer_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
    d.writer_sn = 3;
    d.inline_qos =
        rtps::lifecycle_inline_qos(remote.to_bytes(), rtps::STATUS_INFO_DISPOSED | rtps::STATUS_INFO_UNREGISTERED);
    peer.socket.send_to(
        LOCALHOST, meta,
        *rtps::encode_data_datagram(peer.prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                    std::span<const rtps::DataSubmessage>(&d, 1)));
    ASSERT_TRUE(test::eventually([&] { return a->user_reader_matched_publication_handles(r->first).empty(); }, 3s));
    // The removed writer is reported once as departed.
    EXPECT_EQ(a->take_departed_writers(r->first), std::vector<rtps::Guid>{remote});
    {
        auto s = a->reader_slot(r->first)->lock();
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)->reader.find_writer(remote), nullptr);
        // Its stored strength is removed along with it.
        EXPECT_FALSE((*s)->writer_strengths.contains(remote));
    }
}

// Forwards UDP datagrams to a port, dropping a fixed share of them.
class LossyRelay {
public:
    // Starts forwarding at once on its own thread. Each datagram received on the relay's socket is
    // either counted as dropped or sent to target on localhost. A fixed seed gives the same drop
    // pattern for the same arrival sequence; with 15, rng() % 100 < 15 drops about 15 of every
    // 100.
    LossyRelay(std::uint16_t target, unsigned drop_percent, unsigned seed) : target_(target) {
        thread_ = std::thread([this, drop_percent, seed] {
            std::mt19937 rng(seed);
            while (!stop_) {
                // The 50 ms timeout lets the loop see stop_ soon after the destructor sets it.
                auto d = socket_.recv(50ms);
                if (!d) continue;
                if (rng() % 100 < drop_percent) {
                    ++dropped_;
                    continue;
                }
                socket_.send_to(LOCALHOST, target_, d->bytes);
                ++forwarded_;
            }
        });
    }
    // Sets stop_ and joins the thread before the members, the socket included, are destroyed.
    ~LossyRelay() {
        stop_ = true;
        thread_.join();
    }
    // Port to aim at instead of target, so that traffic passes through the relay.
    std::uint16_t port() const { return socket_.port(); }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t forwarded() const { return forwarded_; }

private:
    test::RawUdp socket_;
    std::uint16_t target_;
    std::atomic<bool> stop_{false};
    // Atomic because the relay thread updates the counters while the test thread reads them.
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::thread thread_;
};

// Two runtimes whose user traffic runs only through relays dropping 15% in each direction must
// still deliver all 400 samples exactly and in order, some of them split into many small
// fragments.
TEST(UserExchange, ReliableDeliveryThroughInducedLossIsExactAndInOrder) {
    // Different SPDP groups keep the two runtimes from handing datagrams to
    // each other directly: everything goes through the relays.
    const std::int32_t domain = 130;
    auto config_a = test::quiet_config();
    auto config_b = test::quiet_config();
    config_a.spdp_multicast_group = {239, 255, 17, 1};
    config_b.spdp_multicast_group = {239, 255, 17, 2};
    // Each runtime is given the unicast discovery ports of participants 0 to 3 on localhost, so
    // the two find each other without a shared multicast group.
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto port = *domain_ports(domain)->metatraffic_unicast(i);
        config_a.initial_peers.push_back(rtps::Locator::udpv4(127, 0, 0, 1, port));
        config_b.initial_peers.push_back(rtps::Locator::udpv4(127, 0, 0, 1, port));
    }
    auto a = test::start_runtime(domain, 18, config_a);
    auto b = test::start_runtime(domain, 19, config_b);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto wc = writer_config("L");
    // Deep enough for all 400 samples.
    wc.history_depth = 2000;
    auto w = a->register_user_writer_kind(wc, false);
    auto r = b->register_user_reader_kind(reader_config("L"), false);
    ASSERT_TRUE(w && r);
    ASSERT_TRUE(test::wait_matched_writer(*a, *w, 1));
    ASSERT_TRUE(test::wait_matched_reader(*b, r->first, 1));

    // One relay toward b's user-data port and one toward a's, each with its own seed.
    LossyRelay to_b(static_cast<std::uint16_t>(b->user_unicast->local_locator().port), 15, 1);
    LossyRelay to_a(static_cast<std::uint16_t>(a->user_unicast->local_locator().port), 15, 2);
    const rtps::Guid writer_guid{a->guid_prefix, *w};
    {
        auto s = a->writer_slot(*w)->lock();
        ASSERT_TRUE(s);
        // The writer's single reader proxy is copied, pointed at the relay and added back, so data
        // for b's reader crosses to_b.
        auto proxy = (*s)->writer.reader_proxies().at(0);
        proxy.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, to_b.port())};
        (*s)->writer.add_reader_proxy(proxy);
        // Small fragments: a large sample is many datagrams, any of them lost.
        (*s)->writer.set_fragmentation(1344, 1472);
    }
    {
        // The reader is given a's writer with to_a's locator, so what the reader sends back to the
        // writer also crosses a lossy path.
        auto s = b->reader_slot(r->first)->lock();
        ASSERT_TRUE(s);
        rtps::WriterProxy proxy;
        proxy.remote_writer_guid = writer_guid;
        proxy.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, to_a.port())};
        (*s)->reader.add_writer_proxy(proxy);
    }
    constexpr std::uint32_t N = 400;
    std::vector<std::vector<std::uint8_t>> bodies;
    // Every 20th sample (20 of the 400) is 30000 bytes, about 23 fragments of 1344 bytes each; the
    // rest are 700 bytes and fit in one datagram.
    for (std::uint32_t i = 1; i <= N; ++i) bodies.push_back(test::numbered_body(i, i % 20 == 0 ? 30000 : 700));
    for (const auto& body : bodies) ASSERT_TRUE(a->write_user_sample_borrowed(*w, body));
    // 20 s leaves room for the losses to be repaired.
    const auto got = receive(r->second, N, 20s);
    ASSERT_EQ(got.size(), N) << "dropped " << to_b.dropped() << " of " << to_b.dropped() + to_b.forwarded();
    for (std::uint32_t i = 0; i < N; ++i) ASSERT_EQ(test::body_of(got[i]), bodies[i]) << "sample " << i + 1;
    // More than 20 drops on the data path shows that the loss really hit the exchange; to_a only
    // needs some.
    EXPECT_GT(to_b.dropped(), 20u);
    EXPECT_GT(to_a.dropped(), 0u);
    // Repairs must not produce duplicates.
    EXPECT_TRUE(receive_for(r->second, 300ms).empty());
}

}  // namespace
}  // namespace kaldrin::dcps
