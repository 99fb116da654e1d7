// Data writers without runtime: creation and its errors, the choice of the
// durability backend (a PERSISTENT directory that cannot be made or is
// refused fails the creation), the write path's metrics and durability
// records (a failed store is reported), the bounded local queue and its
// blocking rule, and the instance operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "dcps/entities/data_writer.hpp"
#include "dcps/services/in_memory_durability.hpp"
#include "dcps/services/metrics.hpp"
#include "dcps/services/on_disk_durability.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"
#include "entities_test_support.hpp"
#include "foundation/hash.hpp"
#include "monitor/registry.hpp"

namespace kaldrin::dcps {
namespace {

using test::Clock;
using test::offline_participant;
using namespace std::chrono_literals;

// Creates the topic and a writer on a fresh publisher with the given QoS; failures are recorded as
// non-fatal expectations and yield a null pointer instead of stopping the test.
template <class T>
std::shared_ptr<DataWriter<T>> make_writer(const DomainParticipant& p, const std::string& topic,
                                           qos::DataWriterQos q = {}) {
    auto t = p.create_topic<T>(topic);
    EXPECT_TRUE(t) << t.error();
    auto w = p.create_publisher({}).create_datawriter(*t, std::move(q));
    EXPECT_TRUE(w) << w.error();
    return w ? *w : nullptr;
}

// Wraps a brace list of bytes as a RawBytes sample, e.g. bytes({1, 2}) is a two-byte payload.
RawBytes bytes(std::initializer_list<std::uint8_t> b) { return RawBytes{std::vector<std::uint8_t>(b)}; }

// A writer or reader on a topic handle whose type differs from the type the topic was registered
// with must be refused before anything is attached to the publisher or subscriber.
TEST(WriterCreation, TopicOfAnotherTypeIsRefused) {
    auto p = offline_participant();
    auto bytes_topic = p.create_topic<RawBytes>("mismatch");
    ASSERT_TRUE(bytes_topic);
    // A shape handle on the record of a bytes topic.
    const Topic<ShapeType> wrong(bytes_topic->inner(), bytes_topic->participant());
    auto pub = p.create_publisher({});
    // Draws one handle to learn the next free value: if the refused creation had drawn a handle,
    // the next draw below would be before + 2 instead of before + 1.
    const InstanceHandle before = allocate_entity_handle();
    auto w = pub.create_datawriter(wrong, {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), DdsError::bad_parameter("topic.type_name mismatch"));
    EXPECT_TRUE(pub.writers().empty());
    EXPECT_EQ(allocate_entity_handle(), before + 1) << "no handle drawn";

    auto sub = p.create_subscriber({});
    auto r = sub.create_datareader(wrong, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DdsError::bad_parameter("topic.type_name mismatch"));
    EXPECT_TRUE(sub.readers().empty());
}

// One row per durability kind, naming the backend the writer should carry.
struct BackendCase {
    const char* name;
    qos::DurabilityKind kind;
    // None means durability() of the writer is empty, with no backend at all.
    enum { None, InMemory, OnDisk } backend;
};

class DurabilityBackends : public ::testing::TestWithParam<BackendCase> {};

// The durability root is set through the environment for the test's lifetime, and max_samples is
// set to 17 so each backend can be seen to take the writer's durability_service policy.
TEST_P(DurabilityBackends, ChosenByDurabilityKind) {
    test::TempDir dir;
    test::ScopedEnv env("KALDRIN_DURABILITY_DIR", (dir.path() / "root").string());
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.durability.kind = GetParam().kind;
    q.durability_service.max_samples = 17;
    // Each row gets its own topic name, which is also the directory name the Persistent row checks
    // under the root.
    auto w = make_writer<ShapeType>(p, std::string("backend-") + GetParam().name, q);
    ASSERT_TRUE(w);
    switch (GetParam().backend) {
        case BackendCase::None: EXPECT_FALSE(w->durability()); break;
        case BackendCase::InMemory: {
            auto* b = dynamic_cast<InMemoryDurabilityBackend*>(w->durability().get());
            ASSERT_TRUE(b);
            EXPECT_EQ(b->policy().max_samples, 17);
            break;
        }
        case BackendCase::OnDisk: {
            auto* b = dynamic_cast<OnDiskDurabilityBackend*>(w->durability().get());
            ASSERT_TRUE(b);
            EXPECT_EQ(b->root(), dir.path() / "root");
            EXPECT_EQ(b->policy().max_samples, 17);
            EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "root" / "backend-persistent"))
                << "the topic's directory is ready at creation";
            break;
        }
    }
}

// Volatile and TransientLocal keep no backend; Transient keeps samples in memory and Persistent
// keeps them on disk.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DurabilityBackends,
    ::testing::Values(BackendCase{"volatile", qos::DurabilityKind::Volatile, BackendCase::None},
                      BackendCase{"transient_local", qos::DurabilityKind::TransientLocal, BackendCase::None},
                      BackendCase{"transient", qos::DurabilityKind::Transient, BackendCase::InMemory},
                      BackendCase{"persistent", qos::DurabilityKind::Persistent, BackendCase::OnDisk}),
    [](const auto& info) { return std::string(info.param.name); });

// With KALDRIN_DURABILITY_DIR unset, the root is TMPDIR plus a fixed subdirectory, so pointing
// TMPDIR at a temporary directory keeps the test away from the real one.
TEST(WriterCreation, PersistentRootDefaultsToTheTemporaryDirectory) {
    test::TempDir tmp;
    test::ScopedEnv unset("KALDRIN_DURABILITY_DIR", std::nullopt);
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.durability.kind = qos::DurabilityKind::Persistent;
    auto w = make_writer<RawBytes>(p, "default-root", q);
    ASSERT_TRUE(w);
    auto* b = dynamic_cast<OnDiskDurabilityBackend*>(w->durability().get());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->root(), tmp.path() / "kaldrin-durability");
}

// A PERSISTENT writer whose directory cannot be made or is refused fails at
// creation with the backend's error instead of losing durability silently;
// nothing is created or recorded.
struct UnusableDirCase {
    const char* name;
    // Prepares the directory tree under `base` and returns the root to use.
    std::function<std::string(const std::filesystem::path& base)> root;
    // The exact precondition_not_met text the creation must fail with.
    const char* text;
};

class UnusableDurabilityDirectory : public ::testing::TestWithParam<UnusableDirCase> {};

TEST_P(UnusableDurabilityDirectory, PersistentWriterFailsAtCreation) {
    // Changing a directory's owner works only as root, so the owned-by-another-user row is skipped
    // for other users instead of failing at its own chown.
    if (std::string_view(GetParam().name).ends_with("another_user") && ::geteuid() != 0) {
        GTEST_SKIP() << "changing a directory's owner needs root";
    }
    test::TempDir dir;
    // The row's function builds its tree and the variable is set before the participant and the
    // writer are created.
    test::ScopedEnv env("KALDRIN_DURABILITY_DIR", GetParam().root(dir.path()));
    auto p = offline_participant();
    auto topic = p.create_topic<ShapeType>("Unusable");
    auto pub = p.create_publisher({});
    qos::DataWriterQos q;
    q.durability.kind = qos::DurabilityKind::Persistent;
    auto w = pub.create_datawriter(*topic, q);
    ASSERT_FALSE(w);
    // The error text together with an empty writer list shows that a failed creation leaves
    // nothing attached to the publisher.
    EXPECT_EQ(w.error(), DdsError::precondition_not_met(GetParam().text));
    EXPECT_TRUE(pub.writers().empty());
    // A TRANSIENT writer does not need the directory.
    q.durability.kind = qos::DurabilityKind::Transient;
    EXPECT_TRUE(pub.create_datawriter(*topic, q));
}

INSTANTIATE_TEST_SUITE_P(Directories, UnusableDurabilityDirectory,
                         ::testing::Values(UnusableDirCase{"below_a_regular_file",
                                                           [](const std::filesystem::path& base) {
                                                               std::ofstream(base / "file") << "x";
                                                               return (base / "file" / "root").string();
                                                           },
                                                           "durability backend: cannot create root"},
                                           UnusableDirCase{"empty_path",
                                                           [](const std::filesystem::path&) { return std::string(); },
                                                           "durability backend: cannot create root"},
                                           UnusableDirCase{"topic_directory_is_a_symlink",
                                                           [](const std::filesystem::path& base) {
                                                               std::filesystem::create_directories(base / "root");
                                                               std::filesystem::create_directories(base / "elsewhere");
                                                               // The root itself is usable; only the topic's own
                                                               // directory, named after the topic Unusable, is a
                                                               // link, so the refusal comes from the per-topic
                                                               // check.
                                                               std::filesystem::create_directory_symlink(
                                                                   base / "elsewhere", base / "root" / "Unusable");
                                                               return (base / "root").string();
                                                           },
                                                           "durability backend: symlinked directory refused"},
                                           UnusableDirCase{"root_writable_by_others",
                                                           [](const std::filesystem::path& base) {
                                                               std::filesystem::create_directories(base / "root");
                                                               // perms::all grants write access to group and
                                                               // others, which the backend refuses for the root.
                                                               std::filesystem::permissions(
                                                                   base / "root", std::filesystem::perms::all);
                                                               return (base / "root").string();
                                                           },
                                                           "durability backend: root writable by other users refused"},
                                           UnusableDirCase{"root_links_to_a_directory_writable_by_others",
                                                           [](const std::filesystem::path& base) {
                                                               std::filesystem::create_directories(base / "shared");
                                                               std::filesystem::permissions(
                                                                   base / "shared", std::filesystem::perms::all);
                                                               // The root is a link whose target is open to
                                                               // everyone: the check judges the target, so the
                                                               // refusal text matches the plain writable-root row.
                                                               std::filesystem::create_directory_symlink(
                                                                   base / "shared", base / "root");
                                                               return (base / "root").string();
                                                           },
                                                           "durability backend: root writable by other users refused"},
                                           UnusableDirCase{"root_owned_by_another_user",
                                                           [](const std::filesystem::path& base) {
                                                               std::filesystem::create_directories(base / "root");
                                                               // The chown result is checked on its own so a
                                                               // failure to change the owner is told apart from the
                                                               // writer's error.
                                                               EXPECT_EQ(::chown((base / "root").c_str(), 54321, 54321),
                                                                         0)
                                                                   << "changing a directory's owner needs root";
                                                               return (base / "root").string();
                                                           },
                                                           "durability backend: root owned by another user refused"},
                                           UnusableDirCase{"topic_path_is_a_file",
                                                           [](const std::filesystem::path& base) {
                                                               std::filesystem::create_directories(base / "root");
                                                               // A regular file where the topic's directory should
                                                               // go makes the per-topic mkdir fail, giving the
                                                               // mkdir text rather than a root error.
                                                               std::ofstream(base / "root" / "Unusable") << "x";
                                                               return (base / "root").string();
                                                           },
                                                           "durability backend: mkdir failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- write ---------------------------------------------------------------------------

TEST(Write, CountsEverySerializedSample) {
    // Two writes, one empty and one of 1500 bytes, must add 2 to the topic's written counter and
    // give the size histogram a count of 2, a min of 0 and a max of 1500.
    auto p = offline_participant();
    auto w = make_writer<RawBytes>(p, "metrics-topic");
    auto counter = topic_counter(SAMPLES_WRITTEN_TOTAL, "metrics-topic", SAMPLES_WRITTEN_TOTAL_HELP);
    auto sizes = topic_histogram(SAMPLE_SIZE_BYTES, "metrics-topic", SAMPLE_SIZE_BYTES_HELP);
    // The counter is compared against its value before writing, so counts left under the same name
    // by other code do not matter.
    const auto c0 = counter->get();
    ASSERT_TRUE(w->write(RawBytes{}));
    ASSERT_TRUE(w->write(RawBytes{std::vector<std::uint8_t>(1500, 7)}));
    EXPECT_EQ(counter->get(), c0 + 2);
    auto s = sizes->snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, 2u);
    EXPECT_EQ(s->min, 0u) << "an empty sample is recorded as size 0";
    EXPECT_EQ(s->max, 1500u);
    // The help text of the size histogram is looked up in the default registry by its exported
    // metric name.
    EXPECT_EQ(monitor::DEFAULT_REGISTRY->help("dds_dcps_sample_size_bytes"),
              "Sample-Groessen (kaldrin-monitor-1.1 §2.3)");
    // Without runtime nothing drains the local queue, so both samples are still in it.
    EXPECT_EQ(w->local_queue_len(), 2u);
}

// TRANSIENT keeps samples in the memory backend; each record holds the topic, the writer's
// sequence starting at 1, the key hash of the instance and the encoded body.
TEST(Write, DurabilityRecordsOfAShapeWriter) {
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.durability.kind = qos::DurabilityKind::Transient;
    q.durability_service.history_depth = 10;
    auto w = make_writer<ShapeType>(p, "durable-shapes", q);
    ASSERT_TRUE(w->write(ShapeType{"BLUE", 1, 2, 3}));
    ASSERT_TRUE(w->write(ShapeType{"BLUE", 4, 5, 6}));
    auto kept = w->durability()->replay_for_topic("durable-shapes");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    // The key hash of BLUE: MD5 of 00000005 "BLUE" 00.
    const cdr::KeyHash blue{0xca, 0xc2, 0x17, 0xc3, 0x18, 0x36, 0x3f, 0x8e,
                            0xf1, 0x16, 0x0e, 0xee, 0xde, 0xf9, 0xe8, 0x86};
    EXPECT_EQ((*kept)[0].key_hash, blue);
    EXPECT_EQ((*kept)[1].key_hash, blue);
    EXPECT_EQ((*kept)[0].sequence, 1u);
    EXPECT_EQ((*kept)[1].sequence, 2u);
    EXPECT_EQ((*kept)[0].topic, "durable-shapes");
    std::vector<std::uint8_t> body;
    ASSERT_TRUE(ShapeType::encode(ShapeType{"BLUE", 1, 2, 3}, body));
    EXPECT_EQ((*kept)[0].payload, body) << "the body without encapsulation header";
    // The static helper gives the same hash from the color string alone; the persistent test below
    // uses it the same way.
    EXPECT_EQ(DataWriterBase::keyhash_and_holder("BLUE").hash, blue);
}

TEST(Write, DurabilityRecordsOfABytesWriterHaveNoKey) {
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.durability.kind = qos::DurabilityKind::Transient;
    q.durability_service.history_depth = 5;
    auto w = make_writer<RawBytes>(p, "durable-bytes", q);
    ASSERT_TRUE(w->write(bytes({1, 2})));
    ASSERT_TRUE(w->write(bytes({3})));
    auto kept = w->durability()->replay_for_topic("durable-bytes");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    // Samples of an unkeyed type all carry the shared UNKEYED_KEY_HASH instead of a hash of their
    // content.
    for (const auto& s : *kept) EXPECT_EQ(s.key_hash, cdr::UNKEYED_KEY_HASH);
    EXPECT_EQ((*kept)[1].payload, (std::vector<std::uint8_t>{3}));
}

TEST(Write, FailedStoreIsReportedButTheSampleGoesOn) {
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.durability.kind = qos::DurabilityKind::Transient;
    q.durability_service.history_kind = qos::HistoryKind::KeepAll;
    // KeepAll with max_samples 1 lets the backend hold a single record, so the store of the second
    // sample fails.
    q.durability_service.max_samples = 1;
    auto w = make_writer<RawBytes>(p, "store-fails", q);
    ASSERT_TRUE(w->write(bytes({1})));
    auto second = w->write(bytes({2}));
    // write returns the backend's error, though the sample is already in the local queue: the
    // error reports the lost durability record, not a lost write.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), DdsError::out_of_resources("durability backend: max_samples reached"));
    EXPECT_EQ(w->local_queue_len(), 2u) << "the sample itself was not lost";
}

TEST(Write, PersistentWriterStoresOnDisk) {
    test::TempDir dir;
    // Here the root is the temporary directory itself; replay reads the stored record back through
    // the on-disk backend.
    test::ScopedEnv env("KALDRIN_DURABILITY_DIR", dir.path().string());
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.durability.kind = qos::DurabilityKind::Persistent;
    q.durability_service.history_depth = 3;
    auto w = make_writer<ShapeType>(p, "on-disk", q);
    ASSERT_TRUE(w->write(ShapeType{"RED", 1, 1, 1}));
    auto kept = w->durability()->replay_for_topic("on-disk");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].key_hash, DataWriterBase::keyhash_and_holder("RED").hash);
}

// --- the offline queue -------------------------------------------------------------

struct QueueCase {
    const char* name;
    // Reliability, max_blocking and max_samples configure the writer; min_wait and max_wait bound
    // how long the extra write may take, with slack for loaded machines.
    qos::ReliabilityKind reliability;
    qos::QosDuration max_blocking;
    std::int32_t max_samples;
    // Writes that succeed, then what the next one does.
    int accepted;
    std::optional<DdsError> then;
    std::chrono::milliseconds min_wait;
    std::chrono::milliseconds max_wait;
};

class OfflineQueue : public ::testing::TestWithParam<QueueCase> {};

// Fills the queue with the accepted writes, then times one more: a full queue either fails at
// once, or waits for max_blocking_time and times out, or never fills when max_samples is zero or
// negative.
TEST_P(OfflineQueue, BoundAndBlockingRule) {
    const auto& c = GetParam();
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.reliability.kind = c.reliability;
    q.reliability.max_blocking_time = c.max_blocking;
    q.resource_limits.max_samples = c.max_samples;
    auto w = make_writer<RawBytes>(p, std::string("queue-") + c.name, q);
    // Each byte is the loop index truncated to 8 bits; only the number of samples matters, not
    // their content.
    for (int i = 0; i < c.accepted; ++i) ASSERT_TRUE(w->write(bytes({static_cast<std::uint8_t>(i)}))) << i;
    // Only the write that should block or fail is timed, not the filling writes.
    const auto t0 = Clock::now();
    auto next = w->write(bytes({0xFF}));
    const auto waited = Clock::now() - t0;
    if (c.then) {
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error(), *c.then);
        EXPECT_EQ(w->local_queue_len(), static_cast<std::size_t>(c.accepted)) << "a failed write queues nothing";
    } else {
        EXPECT_TRUE(next);
    }
    EXPECT_GE(waited, c.min_wait);
    EXPECT_LT(waited, c.max_wait);
}

// The text a full queue gives when it may not wait: best-effort reliability or a zero
// max_blocking_time.
const DdsError QUEUE_FULL = DdsError::out_of_resources("datawriter queue full (best-effort or no max_blocking_time)");

// Rows: the 100 ms blocking time waits and times out; the waits_250ms row must wait at least 245
// ms; best effort or zero blocking fail at once; max_samples 0 or -1 takes 2000 writes without
// ever reporting full.
INSTANTIATE_TEST_SUITE_P(
    Rules, OfflineQueue,
    ::testing::Values(QueueCase{"default_waits_100ms", qos::ReliabilityKind::Reliable, qos::QOS_DURATION_100_MS, 1000,
                                1000, DdsError::timeout(), 95ms, 600ms},
                      QueueCase{"waits_250ms", qos::ReliabilityKind::Reliable, qos::QosDuration{0, 0x40000000}, 5, 5,
                                DdsError::timeout(), 245ms, 800ms},
                      QueueCase{"best_effort_fails_at_once", qos::ReliabilityKind::BestEffort, qos::QOS_DURATION_100_MS,
                                3, 3, QUEUE_FULL, 0ms, 50ms},
                      QueueCase{"zero_blocking_fails_at_once", qos::ReliabilityKind::Reliable, qos::QOS_DURATION_ZERO,
                                3, 3, QUEUE_FULL, 0ms, 50ms},
                      QueueCase{"max_samples_zero_never_full", qos::ReliabilityKind::BestEffort, qos::QOS_DURATION_ZERO,
                                0, 2000, std::nullopt, 0ms, 500ms},
                      QueueCase{"max_samples_negative_never_full", qos::ReliabilityKind::Reliable,
                                qos::QOS_DURATION_100_MS, -1, 2000, std::nullopt, 0ms, 500ms}),
    [](const auto& info) { return std::string(info.param.name); });

// With an infinite blocking time and one slot, the second write waits on another thread; after 300
// ms it has not returned, so the wait does not end by itself.
TEST(OfflineQueueInfinite, BlockingWithoutPracticalEndLetsOtherThreadsRun) {
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.reliability.max_blocking_time = qos::QOS_DURATION_INFINITE;
    q.resource_limits.max_samples = 1;
    auto w = make_writer<RawBytes>(p, "queue-infinite", q);
    ASSERT_TRUE(w->write(bytes({1})));
    // Static, so the detached thread, which outlives this test, never writes to a destroyed local.
    static std::atomic<bool> done{false};
    std::thread blocked([w] {
        (void)w->write(bytes({2}));
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load()) << "still waiting for room";
    // Nothing ever makes room: the thread stays blocked, holding its own
    // reference to the writer, until the process ends.
    blocked.detach();
}

// A check ends a write that waits for room without end: the write fails with
// Timeout and queues nothing. The check runs without the queue lock (another
// thread reads the queue meanwhile).
TEST(OfflineQueueInfinite, CheckEndsTheWaitQueuingNothing) {
    auto p = offline_participant();
    qos::DataWriterQos q;
    q.reliability.max_blocking_time = qos::QOS_DURATION_INFINITE;
    q.resource_limits.max_samples = 1;
    auto w = make_writer<RawBytes>(p, "queue-check", q);
    ASSERT_TRUE(w->write(bytes({1})));
    int calls = 0;
    bool queue_readable = false;
    const auto t0 = Clock::now();
    // The check is called while the write waits; it returns false twice and true on the third
    // call, which ends the write.
    auto cut = w->write(bytes({2}), [&] {
        if (++calls < 3) return false;
        // Reads the queue length on another thread with a 1 s limit: if the writer held the queue
        // lock during the check, this read could not finish and queue_readable would stay false.
        auto len = std::async(std::launch::async, [w] { return w->local_queue_len(); });
        queue_readable = len.wait_for(1s) == std::future_status::ready;
        return true;
    });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), DdsError::timeout());
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(queue_readable) << "the queue lock is held while the check runs";
    // Only the first sample is queued; the cut write added none.
    EXPECT_EQ(w->local_queue_len(), 1u);
}

// A check ends a wait for matches that nothing can end otherwise.
TEST(OfflineMatchWait, CheckEndsIt) {
    auto p = offline_participant();
    auto w = make_writer<RawBytes>(p, "match-check");
    int calls = 0;
    const auto t0 = Clock::now();
    // Duration::max() gives a wait that never ends by time, so only the check, true on its third
    // call, can end it.
    auto cut = w->wait_for_matched_subscription(1, foundation::Duration::max(), [&] { return ++calls == 3; });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), DdsError::timeout());
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(calls, 3);
}

// --- instances -------------------------------------------------------------------------

TEST(Instances, RegisterDisposeUnregister) {
    auto p = offline_participant();
    auto w = make_writer<ShapeType>(p, "instances");
    const ShapeType red{"RED", 1, 2, 3};
    const ShapeType red_moved{"RED", 9, 9, 9};
    const ShapeType blue{"BLUE", 1, 2, 3};

    // Before any register, dispose and unregister with handle 0 must fail and leave the tracker
    // empty.
    auto not_registered = w->dispose(red, 0);
    ASSERT_FALSE(not_registered);
    EXPECT_EQ(not_registered.error(), DdsError::bad_parameter("instance not registered"));
    EXPECT_EQ(w->instances().size(), 0u) << "tracker unchanged";
    EXPECT_EQ(w->unregister_instance(red, 0).error(), DdsError::bad_parameter("instance not registered"));

    const InstanceHandle h = w->register_instance(red);
    EXPECT_EQ(h, 1u) << "a new writer's instance handles start at 1";
    // red_moved shares red's color key, so registering it returns the existing handle instead of a
    // new one.
    EXPECT_EQ(w->register_instance(red_moved), h) << "the key alone decides";
    const InstanceHandle hb = w->register_instance(blue);
    EXPECT_NE(hb, h);

    // A handle that belongs to another instance is refused even though red itself is registered.
    EXPECT_EQ(w->dispose(red, hb).error(), DdsError::bad_parameter("handle does not match instance key"));
    // GREEN is not registered, so the given handle 77 is looked up instead and is unknown, giving
    // a different error from the wrong-key case.
    EXPECT_EQ(w->dispose(ShapeType{"GREEN", 0, 0, 0}, 77).error(), DdsError::bad_parameter("unknown instance handle"))
        << "a given handle is used when the key is not registered";

    // Handle 0 lets the writer find the instance by its key.
    ASSERT_TRUE(w->dispose(red, 0));
    EXPECT_EQ(w->instances().get_by_handle(h)->state, InstanceState::NotAliveDisposed);
    ASSERT_TRUE(w->dispose(red, h)) << "dispose again succeeds again";
    ASSERT_TRUE(w->unregister_instance(blue, hb));
    EXPECT_EQ(w->instances().get_by_handle(hb)->state, InstanceState::NotAliveDisposed)
        << "autodispose_unregistered_instances disposes first";

    // A second writer with autodispose off: unregister leaves the instance NotAliveNoWriters
    // instead of disposed.
    qos::DataWriterQos keep;
    keep.writer_data_lifecycle.autodispose_unregistered_instances = false;
    auto w2 = make_writer<ShapeType>(p, "instances-2", keep);
    const InstanceHandle h2 = w2->register_instance(blue);
    ASSERT_TRUE(w2->unregister_instance(blue, 0));
    EXPECT_EQ(w2->instances().get_by_handle(h2)->state, InstanceState::NotAliveNoWriters);
    EXPECT_TRUE(w2->instances().lookup(ShapeType::key(blue).hash)) << "instances are never removed";
}

TEST(Instances, RegisterBringsADisposedInstanceBack) {
    auto p = offline_participant();
    auto w = make_writer<ShapeType>(p, "instances-back");
    const ShapeType red{"RED", 1, 2, 3};
    const InstanceHandle h = w->register_instance(red);
    ASSERT_TRUE(w->dispose(red, h));
    // Registering a disposed key returns the same handle and makes the instance Alive again.
    EXPECT_EQ(w->register_instance(red), h);
    EXPECT_EQ(w->instances().get_by_handle(h)->state, InstanceState::Alive);
}

// --- matches without runtime -------------------------------------------------------------

TEST(OfflineMatches, CountsZeroAndDispatchesNothing) {
    // An offline writer has no peers: all counts are zero and, with every status bit in the
    // listener mask, the listener still gets no calls.
    auto p = offline_participant();
    auto w = make_writer<RawBytes>(p, "offline-matches");
    auto l = std::make_shared<test::RecordingListener>();
    w->set_listener(l, ~StatusMask{0});
    EXPECT_EQ(w->matched_subscription_count(), 0u);
    EXPECT_EQ(w->get_liveliness_lost_status(), 0u);
    EXPECT_EQ(w->get_offered_deadline_missed_status(), 0u);
    EXPECT_TRUE(l->calls().empty());

    auto t0 = Clock::now();
    // A minimum of 0 is already met, so the 5 s timeout is never used.
    EXPECT_TRUE(w->wait_for_matched_subscription(0, foundation::Duration::from_parts(5, 0)));
    EXPECT_LT(Clock::now() - t0, 20ms) << "minimum 0 succeeds at once";
    t0 = Clock::now();
    // A minimum of 1 can never be met offline, so the wait ends with Timeout once the 50 ms limit
    // has passed.
    auto timed_out = w->wait_for_matched_subscription(1, foundation::Duration::from_millis(50));
    const auto waited = Clock::now() - t0;
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), DdsError::timeout());
    // Polled in 20 ms sleeps: it ends at the first poll past the timeout
    // (on a loaded machine fewer, longer sleeps reach it).
    EXPECT_GE(waited, 50ms) << "never before the timeout";
    EXPECT_LT(waited, 300ms);
    t0 = Clock::now();
    EXPECT_FALSE(w->wait_for_matched_subscription(1, foundation::Duration::zero())) << "a zero timeout tests once";
    EXPECT_LT(Clock::now() - t0, 10ms);
}

}  // namespace
}  // namespace kaldrin::dcps
