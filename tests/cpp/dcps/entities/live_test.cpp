// Live participants: creation against a running runtime, samples of both
// types between two participants of this process and across processes,
// dispose and unregister at the reader, discovery queries and ignore filters
// against a second participant, a durable writer replaying to a reader it
// meets at its creation, exclusive ownership released when the owner dies,
// waits from other threads and the matched statuses with their listeners.
// Each test has its own domain id, below 101 so that its well-known ports lie
// under the ephemeral port range; participants live for the life of the
// process, peers that must die run in child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/data_writer.hpp"
#include "dcps/entities/participant_factory.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/services/metrics.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"
#include "entities_test_support.hpp"
#include "live_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using test::Clock;
using namespace std::chrono_literals;

// The upper bound for each wait_for_matched_subscription and wait_for_matched_publication call in
// these tests.
constexpr auto kMatchTimeout = foundation::Duration::from_parts(10, 0);

// A reliable reader that keeps every sample until taken (KEEP_ALL): these
// tests take several samples of one instance at once.
qos::DataReaderQos reliable_reader() {
    qos::DataReaderQos q;
    q.reliability.kind = qos::ReliabilityKind::Reliable;
    q.history.kind = qos::HistoryKind::KeepAll;
    return q;
}

// Polls `pred` every 10 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so the time pred() takes counts against the timeout.
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline: a pred that turns true at the very end still counts, and
    // a zero timeout still evaluates pred once.
    return pred();
}

// Looks the instance up by the key hash of a ShapeType that has only the colour set. Returns
// nullopt when the reader holds no instance for that key hash or the handle has no record.
std::optional<InstanceRecord> instance_of(const DataReaderBase& r, const std::string& colour) {
    const auto h = r.instances().lookup(ShapeType::key(ShapeType{colour, 0, 0, 0}).hash);
    return h ? r.instances().get_by_handle(*h) : std::nullopt;
}

// --- creation ------------------------------------------------------------------------

TEST(LiveCreation, DomainOutOfRangeFailsAndIsNotKept) {
    // Both a value above the range and a negative value must be rejected.
    auto& factory = DomainParticipantFactory::instance();
    for (std::int32_t domain : {233, -30}) {
        // Measured per domain, so participants that earlier tests left alive do not matter.
        const auto before = factory.tracked(domain).size();
        auto p = factory.create_participant(domain, {});
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), DdsError::bad_parameter("domain_id too large for SPDP port mapping"));
        EXPECT_EQ(factory.tracked(domain).size(), before);
        // A second attempt fails the same way, so a rejected creation leaves nothing behind that
        // changes the next try.
        EXPECT_FALSE(factory.create_participant(domain, {})) << "the same domain can be tried again";
    }
}

// writer_reliable and reader_reliable are the flags the runtime slots should hold. durability is
// the numeric durability_kind expected in the writer slot, and backend says whether that slot has
// a durability backend.
struct LiveEndpointCase {
    const char* name;
    bool shape;
    std::function<void(qos::DataWriterQos&, qos::DataReaderQos&)> set;
    bool writer_reliable;
    bool reader_reliable;
    std::uint32_t durability;
    bool backend;
};

class LiveEndpoints : public ::testing::TestWithParam<LiveEndpointCase> {};

// The endpoint's QoS reaches its runtime slot; a durable writer's backend is
// there from the registration on.
TEST_P(LiveEndpoints, RegisteredWithTheirQos) {
    const auto& c = GetParam();
    // Static, so every case of this suite shares one participant on domain 28, created on the
    // first case.
    static std::optional<DomainParticipant> p = test::live_participant(28);
    ASSERT_TRUE(p);
    // Each case gets a fresh directory through KALDRIN_DURABILITY_DIR; both are undone when the
    // case ends.
    test::TempDir dir;
    test::ScopedEnv env("KALDRIN_DURABILITY_DIR", dir.path().string());
    qos::DataWriterQos wq;
    qos::DataReaderQos rq;
    c.set(wq, rq);
    const std::string topic = std::string("endpoints-") + c.name;
    // The participant's writer count before this case, so the check below proves that exactly one
    // writer was added.
    const InstanceHandle participant_writers = p->inner()->writers.lock_ignoring_poison()->size();
    std::optional<rtps::EntityId> wid, rid;
    std::shared_ptr<DataWriterBase> writer;
    // The keyed ShapeType must give WithKey entity kinds, while RawBytes gives NoKey kinds.
    if (c.shape) {
        auto t = *p->create_topic<ShapeType>(topic);
        auto w = p->create_publisher({}).create_datawriter(t, wq);
        auto r = p->create_subscriber({}).create_datareader(t, rq);
        ASSERT_TRUE(w && r);
        wid = (*w)->entity_id();
        rid = (*r)->entity_id();
        writer = *w;
        EXPECT_EQ(wid->entity_kind, rtps::EntityKind::UserWriterWithKey);
        EXPECT_EQ(rid->entity_kind, rtps::EntityKind::UserReaderWithKey);
    } else {
        auto t = *p->create_topic<RawBytes>(topic);
        auto w = p->create_publisher({}).create_datawriter(t, wq);
        auto r = p->create_subscriber({}).create_datareader(t, rq);
        ASSERT_TRUE(w && r);
        wid = (*w)->entity_id();
        rid = (*r)->entity_id();
        writer = *w;
        EXPECT_EQ(wid->entity_kind, rtps::EntityKind::UserWriterNoKey);
        EXPECT_EQ(rid->entity_kind, rtps::EntityKind::UserReaderNoKey);
    }
    EXPECT_EQ(p->inner()->writers.lock_ignoring_poison()->size(), participant_writers + 1);
    // Each slot is found by the entity id the endpoint reports; both must exist once creation
    // succeeds.
    auto ws = p->runtime()->writer_slot(*wid);
    auto rs = p->runtime()->reader_slot(*rid);
    ASSERT_TRUE(ws && rs);
    {
        auto w = ws->lock_ignoring_poison();
        EXPECT_EQ(w->topic_name, topic);
        EXPECT_EQ(w->reliable, c.writer_reliable);
        EXPECT_EQ(w->durability_kind, c.durability);
        EXPECT_EQ(w->ownership_strength, wq.ownership_strength.value);
        EXPECT_EQ(w->partitions, wq.partition.names);
        // Only the transient and persistent cases expect a backend.
        EXPECT_EQ(w->durability_backend != nullptr, c.backend);
        // For non-durable writers both sides are null, so this also holds when there is no
        // backend.
        EXPECT_EQ(w->durability_backend, writer->durability()) << "the writer's own backend";
    }
    {
        auto r = rs->lock_ignoring_poison();
        EXPECT_EQ(r->reliable, c.reader_reliable);
        EXPECT_EQ(r->partitions, rq.partition.names);
    }
}

// Defaults: the writer slot is reliable and the reader slot is not. The durability numbers are 0,
// 1, 2 and 3 for the default, TransientLocal, Transient and Persistent kinds in these cases.
INSTANTIATE_TEST_SUITE_P(
    QosSources, LiveEndpoints,
    ::testing::Values(LiveEndpointCase{"bytes_default", false, [](auto&, auto&) {}, true, false, 0, false},
                      LiveEndpointCase{"shape_default", true, [](auto&, auto&) {}, true, false, 0, false},
                      LiveEndpointCase{"best_effort_writer_reliable_reader", false,
                                       [](qos::DataWriterQos& w, qos::DataReaderQos& r) {
                                           w.reliability.kind = qos::ReliabilityKind::BestEffort;
                                           r.reliability.kind = qos::ReliabilityKind::Reliable;
                                       },
                                       false, true, 0, false},
                      LiveEndpointCase{"partitions_and_strength", true,
                                       [](qos::DataWriterQos& w, qos::DataReaderQos& r) {
                                           w.partition.names = {"p1", "p2"};
                                           r.partition.names = {"p2"};
                                           w.ownership_strength.value = 12;
                                       },
                                       true, false, 0, false},
                      LiveEndpointCase{"transient_local", true,
                                       [](qos::DataWriterQos& w, qos::DataReaderQos&) {
                                           w.durability.kind = qos::DurabilityKind::TransientLocal;
                                       },
                                       true, false, 1, false},
                      LiveEndpointCase{"transient", false,
                                       [](qos::DataWriterQos& w, qos::DataReaderQos&) {
                                           w.durability.kind = qos::DurabilityKind::Transient;
                                       },
                                       true, false, 2, true},
                      LiveEndpointCase{"persistent", true,
                                       [](qos::DataWriterQos& w, qos::DataReaderQos&) {
                                           w.durability.kind = qos::DurabilityKind::Persistent;
                                       },
                                       true, false, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LiveCreation, ExhaustedEntityKeysFailTheCreationAndRecordNothing) {
    auto p = test::live_participant(29);
    ASSERT_TRUE(p);
    auto topic = *p->create_topic<RawBytes>("exhausted");
    auto pub = p->create_publisher({});
    auto sub = p->create_subscriber({});
    // Puts the runtime's key counter at 0x01000000, which this test treats as exhausted; both
    // creations below must then fail.
    p->runtime()->entity_key_counter.store(0x01000000);
    // Draws one handle directly, so before + 1 below proves that neither failed creation drew one.
    const InstanceHandle before = allocate_entity_handle();
    auto w = pub.create_datawriter(topic, {});
    auto r = sub.create_datareader(topic, {});
    ASSERT_FALSE(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(w.error().kind(), DdsError::Kind::OutOfResources);
    EXPECT_EQ(r.error().kind(), DdsError::Kind::OutOfResources);
    // A failed creation leaves no entry in the publisher's or the subscriber's list.
    EXPECT_TRUE(pub.writers().empty());
    EXPECT_TRUE(sub.readers().empty());
    EXPECT_EQ(allocate_entity_handle(), before + 1) << "a failed registration draws no handle";
}

// A write the runtime refuses is still counted and, when durable, stored;
// the runtime's error is the write's.
TEST(LiveWrite, RuntimeRefusalAfterCountAndStore) {
    auto p = test::live_participant(30);
    ASSERT_TRUE(p);
    auto topic = *p->create_topic<RawBytes>("refused");
    qos::DataWriterQos q;
    q.durability.kind = qos::DurabilityKind::Transient;
    q.durability_service.history_depth = 4;
    // The backend is built outside the writer and handed to it, so the test can read what the
    // write stored.
    auto backend = *DataWriterBase::build_durability_backend(q, topic.name());
    // A writer whose entity id the runtime does not know.
    DataWriter<RawBytes> w(
        topic, DataWriterBase::Parts{topic.inner(), topic.participant(), p->create_publisher({}), q, p->runtime(),
                                     backend, rtps::EntityId{{0xEE, 0xEE, 0xEE}, rtps::EntityKind::UserWriterNoKey},
                                     InstanceTracker()});
    // The written-samples counter for topic "refused", read before and after the write.
    auto counter = topic_counter(SAMPLES_WRITTEN_TOTAL, "refused", SAMPLES_WRITTEN_TOTAL_HELP);
    const auto c0 = counter->get();
    // The runtime knows no writer with id EE EE EE, so it refuses. The counter and the backend
    // still change, which shows both happen before the runtime is asked.
    auto r = w.write(RawBytes{{1, 2, 3}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DdsError::bad_parameter("unknown writer entity id"));
    EXPECT_EQ(counter->get(), c0 + 1);
    EXPECT_EQ(backend->replay_for_topic("refused")->size(), 1u);
    EXPECT_EQ(w.local_queue_len(), 0u) << "a live writer never queues locally";
}

// --- samples between participants ---------------------------------------------------------

TEST(LiveExchange, BytesBetweenTwoParticipants) {
    // Two participants in this process on domain 20. The reader keeps every sample, so all six can
    // be taken at once.
    const std::int32_t domain = 20;
    auto a = test::live_participant(domain);
    auto b = test::live_participant(domain);
    ASSERT_TRUE(a && b);
    auto reader =
        *b->create_subscriber({}).create_datareader(*b->create_topic<RawBytes>("live-bytes"), reliable_reader());
    auto writer = *a->create_publisher({}).create_datawriter(*a->create_topic<RawBytes>("live-bytes"), {});
    // Both sides wait for the match before any write, so no sample is sent before discovery.
    ASSERT_TRUE(writer->wait_for_matched_subscription(1, kMatchTimeout));
    ASSERT_TRUE(reader->wait_for_matched_publication(1, kMatchTimeout));
    for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(writer->write(RawBytes{{i, static_cast<std::uint8_t>(i * 2)}}));
    // An empty RawBytes must arrive as a sample with an empty value, not be dropped.
    ASSERT_TRUE(writer->write(RawBytes{}));
    auto got = test::take_at_least(*reader, 6, 5s);
    ASSERT_EQ(got.size(), 6u);
    // take_at_least returns samples in write order here, so index i holds the bytes {i, 2i}.
    for (std::uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].value, (std::vector<std::uint8_t>{i, static_cast<std::uint8_t>(i * 2)}));
    }
    EXPECT_TRUE(got[5].value.empty());
}

TEST(LiveExchange, ShapesWithKeysDisposeAndUnregister) {
    const std::int32_t domain = 21;
    auto a = test::live_participant(domain);
    auto b = test::live_participant(domain);
    ASSERT_TRUE(a && b);
    auto reader =
        *b->create_subscriber({}).create_datareader(*b->create_topic<ShapeType>("live-shapes"), reliable_reader());
    auto topic = *a->create_topic<ShapeType>("live-shapes");
    auto pub = a->create_publisher({});
    // writer keeps the default autodispose behaviour; keeper turns it off, so its unregister
    // leaves the instance undisposed.
    auto writer = *pub.create_datawriter(topic, {});
    qos::DataWriterQos keep;
    keep.writer_data_lifecycle.autodispose_unregistered_instances = false;
    auto keeper = *pub.create_datawriter(topic, keep);
    // The reader must match both writers of the same publisher before anything is written.
    ASSERT_TRUE(reader->wait_for_matched_publication(2, kMatchTimeout));
    ASSERT_TRUE(writer->wait_for_matched_subscription(1, kMatchTimeout));
    ASSERT_TRUE(keeper->wait_for_matched_subscription(1, kMatchTimeout));

    const ShapeType red{"RED", 1, 10, 30}, blue{"BLUE", 2, 20, 30}, green{"GREEN", 3, 30, 30};
    ASSERT_TRUE(writer->write(red));
    ASSERT_TRUE(writer->write(blue));
    ASSERT_TRUE(keeper->write(green));
    auto got = test::take_at_least(*reader, 3, 5s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(std::find(got.begin(), got.end(), red) != got.end());
    EXPECT_TRUE(std::find(got.begin(), got.end(), green) != got.end());

    // RED is only disposed, BLUE is unregistered by the autodisposing writer, and GREEN is
    // unregistered by keeper without a dispose.
    ASSERT_TRUE(writer->dispose(red, writer->register_instance(red)));
    ASSERT_TRUE(writer->unregister_instance(blue, writer->register_instance(blue)));  // disposed and unregistered
    ASSERT_TRUE(keeper->unregister_instance(green, keeper->register_instance(green)));
    ASSERT_TRUE(eventually(
        [&] {
            // Each pass takes whatever arrived before checking the records; the EXPECT only
            // requires the take itself to succeed.
            EXPECT_TRUE(reader->take());
            auto r = instance_of(*reader, "RED");
            auto b = instance_of(*reader, "BLUE");
            auto g = instance_of(*reader, "GREEN");
            // BLUE needs only no_writers_at here; its disposed state is checked separately
            // afterwards.
            return r && r->state == InstanceState::NotAliveDisposed && b && b->no_writers_at && g &&
                   g->state == InstanceState::NotAliveNoWriters;
        },
        5s));
    const auto b_rec = instance_of(*reader, "BLUE");
    EXPECT_EQ(b_rec->state, InstanceState::NotAliveDisposed) << "disposed and unregistered: both applied";
    EXPECT_TRUE(b_rec->disposed_at);
    EXPECT_FALSE(instance_of(*reader, "RED")->no_writers_at) << "a dispose alone";
}

TEST(LiveExchange, DisposeAndUnregisterCarryTheKeyOfTheirInstance) {
    // Readers that cannot find an instance by its (hashed) key hash need the
    // key itself: the lifecycle changes the writer keeps for repairs and late
    // joiners hold it after the key hash.
    auto p = test::live_participant(33);
    ASSERT_TRUE(p);
    // Depth 2: the unregister does not push the dispose of the instance out.
    qos::DataWriterQos wq;
    wq.history.depth = 2;
    auto writer = *p->create_publisher({}).create_datawriter(*p->create_topic<ShapeType>("lifecycle-keys"), wq);
    const ShapeType red{"RED", 1, 2, 3};
    ASSERT_TRUE(writer->dispose(red, writer->register_instance(red)));
    // Handle 0 is passed instead of the handle from register_instance, and the unregister still
    // succeeds.
    ASSERT_TRUE(writer->unregister_instance(red, 0));
    auto slot = writer->runtime()->writer_slot(*writer->entity_id());
    // lock() can fail, unlike lock_ignoring_poison, so its result is asserted before use.
    auto s = slot->lock();
    ASSERT_TRUE(s);
    const std::vector<std::uint8_t> key = {0, 6, 0, 0, 0, 0, 0, 4, 'R', 'E', 'D', 0};
    // Sequence numbers 1 and 2 are the dispose and the unregister; both stay in the history
    // because of the depth of 2.
    for (rtps::SequenceNumber sn : {1, 2}) {
        const auto* change = (*s)->writer.history().find(sn);
        ASSERT_NE(change, nullptr);
        EXPECT_TRUE(change->is_lifecycle());
        // The payload bytes from offset 16 on must equal the serialized key exactly.
        EXPECT_EQ(std::vector<std::uint8_t>(change->payload->begin() + 16, change->payload->end()), key);
    }
}

TEST(LiveExchange, AcrossProcesses) {
    const std::int32_t domain = 22;
    auto p = test::live_participant(domain);
    ASSERT_TRUE(p);
    // Both readers are created before the peer process starts, so the peer's writers meet them
    // when they come up.
    auto sub = p->create_subscriber({});
    auto bytes = *sub.create_datareader(*p->create_topic<RawBytes>("net-bytes"), reliable_reader());
    auto shapes = *sub.create_datareader(*p->create_topic<ShapeType>("net-shapes"), reliable_reader());
    test::EntitiesPeer peer({"exchange-writer", "--domain", std::to_string(domain)});
    // The peer prints done when it has finished; what it printed goes into the failure message.
    ASSERT_TRUE(peer.wait_for("done", 20s)) << "the peer said: " << peer.seen();
    auto got = test::take_at_least(*bytes, 5, 5s);
    ASSERT_EQ(got.size(), 5u);
    // The peer's five byte samples are {i, 0xAB} for i from 0 to 4.
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].value, (std::vector<std::uint8_t>{i, 0xAB}));
    auto got_shapes = test::take_at_least(*shapes, 2, 5s);
    ASSERT_EQ(got_shapes.size(), 2u);
    EXPECT_EQ(got_shapes[0], (ShapeType{"RED", 1, 10, 30}));
    EXPECT_EQ(got_shapes[1], (ShapeType{"BLUE", 2, 20, 30}));
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_TRUE(shapes->take());
            auto r = instance_of(*shapes, "RED");
            auto b = instance_of(*shapes, "BLUE");
            // RED must end up disposed, and BLUE must at least have lost its writers; its disposed
            // state is checked below.
            return r && r->state == InstanceState::NotAliveDisposed && b && b->no_writers_at;
        },
        5s));
    EXPECT_EQ(instance_of(*shapes, "BLUE")->state, InstanceState::NotAliveDisposed);
    // Exactly one matched publication remains on the bytes reader.
    EXPECT_EQ(bytes->matched_publication_count(), 1u);
}

// --- discovery queries and ignore filters -------------------------------------------------

TEST(LiveDiscovery, QueriesAndIgnoreFiltersAgainstASecondParticipant) {
    const std::int32_t domain = 23;
    auto a = test::live_participant(domain);
    auto b = test::live_participant(domain);
    ASSERT_TRUE(a && b);
    auto w = *b->create_publisher({}).create_datawriter(*b->create_topic<ShapeType>("Square"), {});
    auto r = *b->create_subscriber({}).create_datareader(*b->create_topic<RawBytes>("Chat"), {});
    // b's participant handle is derived from its GUID prefix with the participant entity id.
    const InstanceHandle b_handle = handle_of_guid(rtps::Guid{b->runtime()->guid_prefix, rtps::ENTITYID_PARTICIPANT});
    // Square's expected handle is a literal; Chat's is computed by discovered_topic_handle from
    // its name and type name.
    const InstanceHandle square = 0x079648CEBBB18536ull;
    const InstanceHandle chat = discovered_topic_handle("Chat", "kaldrin::RawBytes");
    auto contains = [](const std::vector<InstanceHandle>& v, InstanceHandle h) {
        return std::find(v.begin(), v.end(), h) != v.end();
    };
    ASSERT_TRUE(eventually([&] { return contains(a->get_discovered_participants(), b_handle); }, 5s));
    ASSERT_TRUE(eventually(
        [&] {
            const auto t = a->get_discovered_topics();
            return contains(t, square) && contains(t, chat);
        },
        5s));
    const auto topics = a->get_discovered_topics();
    EXPECT_TRUE(std::is_sorted(topics.begin(), topics.end()));
    // The query result is sorted with no duplicates: each topic appears once even when several
    // endpoints use it.
    EXPECT_EQ(std::adjacent_find(topics.begin(), topics.end()), topics.end()) << "each topic once";
    // Endpoints of the remote participant b are not entities of a.
    EXPECT_FALSE(a->contains_entity(w->instance_handle()));
    EXPECT_FALSE(a->contains_entity(r->instance_handle()));

    // Ignoring Square hides only that topic; Chat stays listed.
    a->ignore_topic(square);
    EXPECT_FALSE(contains(a->get_discovered_topics(), square));
    EXPECT_TRUE(contains(a->get_discovered_topics(), chat));
    a->ignore_participant(b_handle);
    EXPECT_FALSE(contains(a->get_discovered_participants(), b_handle));
    // ignore_participant filters only a's query; the runtime's own list still holds b's prefix.
    const auto all = a->runtime()->discovered_participants();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& d) {
        return d.prefix() == b->runtime()->guid_prefix;
    })) << "the runtime still knows it";
}

// --- durability ---------------------------------------------------------------------------

// A PERSISTENT writer replays what is stored for its topic to the reader it
// meets while it registers: its backend is in place before that match.
TEST(LiveDurability, ReaderKnownBeforeTheWriterGetsTheStoredSamples) {
    const std::int32_t domain = 24;
    test::TempDir dir;
    test::ScopedEnv env("KALDRIN_DURABILITY_DIR", dir.path().string());
    qos::DataWriterQos wq;
    wq.durability.kind = qos::DurabilityKind::Persistent;
    wq.durability_service.history_depth = 10;
    {
        // Samples stored earlier (as by a writer of an earlier run).
        auto offline = test::offline_participant();
        auto earlier = *offline.create_publisher({}).create_datawriter(*offline.create_topic<ShapeType>("Durable"), wq);
        for (int x = 1; x <= 3; ++x) ASSERT_TRUE(earlier->write(ShapeType{"RED", x, 0, 30}));
    }
    auto a = test::live_participant(domain);
    auto b = test::live_participant(domain);
    ASSERT_TRUE(a && b);
    auto rq = reliable_reader();
    rq.durability.kind = qos::DurabilityKind::TransientLocal;
    // The reader exists first, and as TransientLocal it takes samples that were written before it
    // matched.
    auto reader = *b->create_subscriber({}).create_datareader(*b->create_topic<ShapeType>("Durable"), rq);
    const InstanceHandle durable = discovered_topic_handle("Durable", "ShapeType");
    // The writer is created only after participant a has discovered the reader's topic, so the
    // match happens while the writer registers.
    ASSERT_TRUE(eventually(
        [&] {
            const auto t = a->get_discovered_topics();
            return std::find(t.begin(), t.end(), durable) != t.end();
        },
        5s))
        << "the writer's participant knows the reader first";
    auto writer = *a->create_publisher({}).create_datawriter(*a->create_topic<ShapeType>("Durable"), wq);
    auto got = test::take_at_least(*reader, 3, 5s);
    ASSERT_EQ(got.size(), 3u);
    // The three stored samples arrive in the order they were stored, x = 1, 2, 3.
    for (int x = 1; x <= 3; ++x) EXPECT_EQ(got[x - 1], (ShapeType{"RED", x, 0, 30}));
    EXPECT_EQ(writer->matched_subscription_count(), 1u);
}

// --- exclusive ownership ---------------------------------------------------------------------

TEST(LiveOwnership, StrongerWriterOwnsUntilItDies) {
    const std::int32_t domain = 25;
    auto p = test::live_participant(domain);
    ASSERT_TRUE(p);
    auto topic = *p->create_topic<ShapeType>("owned");
    auto rq = reliable_reader();
    rq.ownership.kind = qos::OwnershipKind::Exclusive;
    auto reader = *p->create_subscriber({}).create_datareader(topic, rq);
    qos::DataWriterQos wq;
    wq.ownership.kind = qos::OwnershipKind::Exclusive;
    wq.ownership_strength.value = 1;
    // The local writer has strength 1; y carries each writer's strength, so the samples show which
    // one got through.
    auto weak = *p->create_publisher({}).create_datawriter(topic, wq);
    ASSERT_TRUE(weak->wait_for_matched_subscription(1, kMatchTimeout));
    ASSERT_TRUE(weak->write(ShapeType{"RED", 1000, 1, 30}));
    auto first = test::take_at_least(*reader, 1, 3s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].y, 1) << "alone, the weak writer owns RED";

    // A peer process writes RED with strength 9; it runs in a child process so that it can be
    // killed below.
    test::EntitiesPeer strong({"owner", "--domain", std::to_string(domain), "--strength", "9"});
    ASSERT_TRUE(strong.wait_for("ready", 10s)) << "the peer said: " << strong.seen();
    ASSERT_TRUE(reader->wait_for_matched_publication(2, kMatchTimeout));
    // Passes once a sample from the strength-9 peer has arrived.
    ASSERT_TRUE(eventually(
        [&] {
            auto got = reader->take();
            return got && std::any_of(got->begin(), got->end(), [](const auto& s) { return s.y == 9; });
        },
        5s));
    // This write comes while the peer owns RED. Every sample that arrives within the next 300 ms
    // is gathered, and none may come from the weak writer.
    ASSERT_TRUE(weak->write(ShapeType{"RED", 1001, 1, 30}));
    const auto during = test::take_at_least(*reader, 1000, 300ms);
    EXPECT_TRUE(std::none_of(during.begin(), during.end(), [](const auto& s) { return s.y == 1; }))
        << "the stronger writer owns RED";

    // After the kill, the reader's matched count falls back to 1 only when the dead writer's lease
    // runs out.
    strong.kill();
    ASSERT_TRUE(eventually([&] { return reader->matched_publication_count() == 1; }, 5s))
        << "the dead writer's lease passes";
    ASSERT_TRUE(eventually(
        [&] {
            (void)weak->write(ShapeType{"RED", 1002, 1, 30});
            auto got = reader->take();
            return got && std::any_of(got->begin(), got->end(), [](const auto& s) { return s.y == 1; });
        },
        3s))
        << "the ownership is released: the weak writer's samples pass again";
}

// --- waits and matched statuses --------------------------------------------------------------

TEST(LiveWaits, FromAnotherThread) {
    const std::int32_t domain = 26;
    auto a = test::live_participant(domain);
    auto b = test::live_participant(domain);
    ASSERT_TRUE(a && b);
    auto reader = *b->create_subscriber({}).create_datareader(*b->create_topic<RawBytes>("waits"), reliable_reader());
    auto l = std::make_shared<test::RecordingListener>();
    // The listener hears only subscription_matched and data_available.
    reader->set_listener(l, SUBSCRIPTION_MATCHED_STATUS | DATA_AVAILABLE_STATUS);

    auto t0 = Clock::now();
    // No writer exists yet, so the wait must run out; the 190 ms bound below leaves 10 ms of
    // slack.
    auto nothing = reader->wait_for_data(foundation::Duration::from_millis(200));
    EXPECT_EQ(nothing.error(), DdsError::timeout());
    EXPECT_GE(Clock::now() - t0, 190ms);

    std::shared_ptr<DataWriter<RawBytes>> writer;
    // The writer is created on another thread after 150 ms; writer is assigned there and read only
    // after join().
    std::thread creator([&] {
        std::this_thread::sleep_for(150ms);
        writer = *a->create_publisher({}).create_datawriter(*a->create_topic<RawBytes>("waits"), {});
    });
    t0 = Clock::now();
    auto matched = reader->wait_for_matched_publication(1, foundation::Duration::from_parts(5, 0));
    creator.join();
    ASSERT_TRUE(matched);
    // The wait must have lasted about as long as the creator slept, less 10 ms of slack.
    EXPECT_GE(Clock::now() - t0, 140ms);
    const auto calls = l->calls();
    ASSERT_FALSE(calls.empty());
    // The last call recorded must be the match, and values[2] is the current count.
    EXPECT_EQ(calls.back().op, "subscription_matched");
    EXPECT_EQ(calls.back().values[2], 1) << "current count 1";

    // One write after 200 ms from another thread; the wait below must take at least 150 ms and
    // return well within its 5 s bound.
    std::thread sender([&] {
        std::this_thread::sleep_for(200ms);
        (void)writer->write(RawBytes{{7}});
    });
    t0 = Clock::now();
    auto data = reader->wait_for_data(foundation::Duration::from_parts(5, 0));
    const auto waited = Clock::now() - t0;
    sender.join();
    ASSERT_TRUE(data) << data.error();
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 3s);
    // Exactly one data_available for one sample.
    EXPECT_EQ(l->count("data_available"), 1u);
    EXPECT_EQ(reader->take()->at(0).value, std::vector<std::uint8_t>{7});
}

TEST(LiveStatuses, MatchedStatusesReachTheirListeners) {
    const std::int32_t domain = 27;
    auto p = test::live_participant(domain);
    ASSERT_TRUE(p);
    auto writer = *p->create_publisher({}).create_datawriter(*p->create_topic<RawBytes>("matched"), {});
    auto wl = std::make_shared<test::RecordingListener>();
    writer->set_listener(wl, PUBLICATION_MATCHED_STATUS);
    const auto h = writer->instance_handle();
    using Call = test::RecordingListener::Call;

    // Querying the count itself polls the status. The first poll reports even with nothing
    // matched: all five values are zero.
    EXPECT_EQ(writer->matched_subscription_count(), 0u);
    EXPECT_EQ(wl->calls(), (std::vector<Call>{{"publication_matched", h, {0, 0, 0, 0, 0}}}))
        << "the first poll always reports";
    EXPECT_EQ(writer->matched_subscription_count(), 0u);
    EXPECT_EQ(wl->calls().size(), 1u) << "no change, no report";

    test::EntitiesPeer peer({"reader", "--domain", std::to_string(domain)});
    ASSERT_TRUE(peer.wait_for("ready", 10s)) << "the peer said: " << peer.seen();
    ASSERT_TRUE(writer->wait_for_matched_subscription(1, kMatchTimeout));
    // Values: total 1, change 1, current 1, current change 1, last subscription handle 0.
    EXPECT_EQ(wl->calls().back(), (Call{"publication_matched", h, {1, 1, 1, 1, 0}}));

    peer.kill();
    ASSERT_TRUE(eventually([&] { return writer->matched_subscription_count() == 0; }, 5s));
    // After the peer dies, the total stays 1 with change 0, and the current count falls to 0 with
    // change -1.
    EXPECT_EQ(wl->calls().back(), (Call{"publication_matched", h, {1, 0, 0, -1, 0}}))
        << "a reader that leaves: current count falls, the total stays";

    // The reader side: mask 0 installs a listener that nothing reaches.
    auto reader = *p->create_subscriber({}).create_datareader(*p->create_topic<RawBytes>("matched"), {});
    auto quiet = std::make_shared<test::RecordingListener>();
    // Mask 0 installs the listener but enables no status for it.
    reader->set_listener(quiet, 0);
    auto subscriber_l = std::make_shared<test::RecordingListener>();
    **reader->subscriber().inner()->listener.lock() =
        ListenerSlot<SubscriberListener>{subscriber_l, SUBSCRIPTION_MATCHED_STATUS};
    // The match is reported to the subscriber's listener with the reader's own handle.
    ASSERT_TRUE(reader->wait_for_matched_publication(1, kMatchTimeout));
    EXPECT_TRUE(quiet->calls().empty());
    EXPECT_EQ(subscriber_l->calls().back(), (Call{"subscription_matched", reader->instance_handle(), {1, 1, 1, 1, 0}}))
        << "the subscriber's listener takes what the reader's mask leaves";
}

// The counted statuses: what a poll sees is the runtime's total; a change
// since the poll before reaches the listener once, with the increase.
struct CountedStatusCase {
    const char* name;
    const char* op;
    // bit names the status, but setup installs the listener itself and returns the entity's handle
    // and a poll of its total.
    StatusMask bit;
    // Sets up a matched pair on `topic` and returns the polling entity's
    // handle and its poll.
    std::function<std::pair<InstanceHandle, std::function<std::uint64_t()>>(
        DomainParticipant&, DomainParticipant&, const std::string& topic, std::shared_ptr<test::RecordingListener>)>
        setup;
};

class LiveCountedStatuses : public ::testing::TestWithParam<CountedStatusCase> {};

TEST_P(LiveCountedStatuses, PolledChangesReachTheListener) {
    // Static participants on domain 31, shared by every case of this suite.
    static auto a = test::live_participant(31);
    static auto b = test::live_participant(31);
    ASSERT_TRUE(a && b);
    auto l = std::make_shared<test::RecordingListener>();
    auto [handle, poll] = GetParam().setup(*a, *b, std::string("counted-") + GetParam().name, l);
    // Each poll that sees a new total reports it once, with the increase
    // since the poll before (the first against 0).
    std::uint64_t last = 0;
    std::size_t reports = 0;
    // Two rounds: each must see a larger total and exactly one new call.
    for (int round = 0; round < 2; ++round) {
        std::uint64_t now = last;
        // The lambda stores each poll result in now, so now holds the total that made the check
        // pass.
        ASSERT_TRUE(eventually([&] { return (now = poll()) > last; }, 3s)) << "round " << round;
        ++reports;
        const auto calls = l->calls();
        ASSERT_EQ(calls.size(), reports);
        EXPECT_EQ(calls.back().op, GetParam().op);
        EXPECT_EQ(calls.back().handle, handle);
        EXPECT_EQ(calls.back().values[0], static_cast<std::int64_t>(now));
        // values[1] is the increase since the previous poll; the first round measures against 0.
        EXPECT_EQ(calls.back().values[1], static_cast<std::int64_t>(now - last));
        last = now;
    }
}

// Turns milliseconds into a QosDuration for the deadline and liveliness periods below.
qos::QosDuration ms(std::uint64_t v) { return qos::qos_duration_from_millis(v); }

INSTANTIATE_TEST_SUITE_P(
    Statuses, LiveCountedStatuses,
    ::testing::Values(
        CountedStatusCase{"offered_deadline", "offered_deadline_missed", OFFERED_DEADLINE_MISSED_STATUS,
                          [](DomainParticipant& a, DomainParticipant& b, const std::string& topic, auto l) {
                              qos::DataWriterQos wq;
                              // The writer's 100 ms deadline is shorter than the reader's 200 ms,
                              // so the pair matches. After one write and silence the writer misses
                              // its deadline again and again.
                              wq.deadline.period = ms(100);
                              qos::DataReaderQos rq;
                              rq.deadline.period = ms(200);
                              // Static vectors keep each case's other endpoint alive after the
                              // lambda returns, for the rest of the process.
                              static std::vector<std::shared_ptr<DataReaderBase>> keep;
                              keep.push_back(
                                  *b.create_subscriber({}).create_datareader(*b.create_topic<RawBytes>(topic), rq));
                              auto w = *a.create_publisher({}).create_datawriter(*a.create_topic<RawBytes>(topic), wq);
                              w->set_listener(l, OFFERED_DEADLINE_MISSED_STATUS);
                              EXPECT_TRUE(w->wait_for_matched_subscription(1, kMatchTimeout));
                              // Drops any calls recorded so far, so the test's counting starts
                              // just before the write.
                              l->clear();
                              EXPECT_TRUE(w->write(RawBytes{{1}}));
                              return std::pair<InstanceHandle, std::function<std::uint64_t()>>{
                                  w->instance_handle(), [w] { return w->get_offered_deadline_missed_status(); }};
                          }},
        CountedStatusCase{"requested_deadline", "requested_deadline_missed", REQUESTED_DEADLINE_MISSED_STATUS,
                          [](DomainParticipant& a, DomainParticipant& b, const std::string& topic, auto l) {
                              qos::DataWriterQos wq;
                              // Here the reader's 100 ms deadline is the one that must be missed;
                              // a single write, then silence, makes the count grow.
                              wq.deadline.period = ms(50);
                              qos::DataReaderQos rq;
                              rq.deadline.period = ms(100);
                              auto r = *b.create_subscriber({}).create_datareader(*b.create_topic<RawBytes>(topic), rq);
                              r->set_listener(l, REQUESTED_DEADLINE_MISSED_STATUS);
                              static std::vector<std::shared_ptr<DataWriterBase>> keep;
                              auto w = *a.create_publisher({}).create_datawriter(*a.create_topic<RawBytes>(topic), wq);
                              keep.push_back(w);
                              EXPECT_TRUE(r->wait_for_matched_publication(1, kMatchTimeout));
                              EXPECT_TRUE(w->write(RawBytes{{1}}));
                              return std::pair<InstanceHandle, std::function<std::uint64_t()>>{
                                  r->instance_handle(), [r] { return r->requested_deadline_missed_status(); }};
                          }},
        CountedStatusCase{
            "liveliness_lost", "liveliness_lost", LIVELINESS_LOST_STATUS,
            [](DomainParticipant& a, DomainParticipant& b, const std::string& topic, auto l) {
                qos::DataWriterQos wq;
                // A ManualByTopic writer asserts liveliness only by writing, so after one write
                // its 100 ms lease lapses and the loss count grows.
                wq.liveliness = {qos::LivelinessKind::ManualByTopic, ms(100)};
                qos::DataReaderQos rq;
                rq.liveliness = {qos::LivelinessKind::ManualByTopic, ms(500)};
                static std::vector<std::shared_ptr<DataReaderBase>> keep;
                keep.push_back(*b.create_subscriber({}).create_datareader(*b.create_topic<RawBytes>(topic), rq));
                auto w = *a.create_publisher({}).create_datawriter(*a.create_topic<RawBytes>(topic), wq);
                // The participant's listener takes what the writer has none for.
                **a.inner()->listener.lock() = ListenerSlot<DomainParticipantListener>{l, LIVELINESS_LOST_STATUS};
                EXPECT_TRUE(w->wait_for_matched_subscription(1, kMatchTimeout));
                EXPECT_TRUE(w->write(RawBytes{{1}}));
                return std::pair<InstanceHandle, std::function<std::uint64_t()>>{
                    w->instance_handle(), [w] { return w->get_liveliness_lost_status(); }};
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// Every counted status of the runtime, polled: the slot's total goes
// 0 -> 3 -> 5 -> 5 -> 4 and the listener hears (3, 3), (5, 2), nothing,
// (4, 0).
struct SlotCounterCase {
    const char* name;
    const char* op;
    StatusMask bit;
    // Whether the status belongs to the writer (true) or the reader (false); set and poll use the
    // slot of that side.
    bool writer;
    std::function<void(DcpsRuntime&, const rtps::EntityId&, std::uint64_t)> set;
    std::function<std::uint64_t(DataWriterBase*, DataReaderBase*)> poll;
};

class PolledStatuses : public ::testing::TestWithParam<SlotCounterCase> {};

TEST_P(PolledStatuses, EachChangeReportedOnceWithItsIncrease) {
    // One static participant on domain 32 for every case. Each case has its own topic, so its
    // endpoints are fresh.
    static auto p = test::live_participant(32);
    ASSERT_TRUE(p);
    const auto& c = GetParam();
    const std::string topic = std::string("polled-") + c.name;
    auto w = *p->create_publisher({}).create_datawriter(*p->create_topic<RawBytes>(topic), {});
    auto r = *p->create_subscriber({}).create_datareader(*p->create_topic<RawBytes>(topic), {});
    auto l = std::make_shared<test::RecordingListener>();
    // The entity's own listener with every other bit: the status goes to the
    // participant's listener instead.
    if (c.writer) {
        // The entity's listener gets every bit except this status, so the status falls through to
        // the participant's listener l.
        w->set_listener(std::make_shared<test::RecordingListener>(), ~c.bit);
    } else {
        r->set_listener(std::make_shared<test::RecordingListener>(), ~c.bit);
    }
    **p->inner()->listener.lock() = ListenerSlot<DomainParticipantListener>{l, c.bit};
    const rtps::EntityId id = c.writer ? *w->entity_id() : *r->entity_id();
    const InstanceHandle h = c.writer ? w->instance_handle() : r->instance_handle();
    using Call = test::RecordingListener::Call;
    std::vector<Call> expected;
    // Each step sets the slot total, then polls. Going 5 -> 5 reports nothing, and 5 -> 4 reports
    // a change of 0, not a negative one.
    const std::vector<std::pair<std::uint64_t, std::optional<std::vector<std::int64_t>>>> steps{
        {3, std::vector<std::int64_t>{3, 3}},
        {5, std::vector<std::int64_t>{5, 2}},
        {5, std::nullopt},
        {4, std::vector<std::int64_t>{4, 0}}};
    for (const auto& [total, report] : steps) {
        // Writes the counter straight into the runtime slot, without real deadlines or losses, so
        // each poll sees exactly this total.
        c.set(*p->runtime(), id, total);
        EXPECT_EQ(c.poll(w.get(), r.get()), total);
        if (report) {
            auto values = *report;
            // The deadline statuses record a third value, the last instance handle, which is 0
            // here.
            if (c.bit == OFFERED_DEADLINE_MISSED_STATUS || c.bit == REQUESTED_DEADLINE_MISSED_STATUS) values.push_back(0);
            expected.push_back(Call{c.op, h, values});
        }
        EXPECT_EQ(l->calls(), expected) << "total " << total;
    }
    **p->inner()->listener.lock() = ListenerSlot<DomainParticipantListener>{};
}

// Each case names the slot field it writes and the status getter that polls it.
INSTANTIATE_TEST_SUITE_P(
    Counters, PolledStatuses,
    ::testing::Values(
        SlotCounterCase{"offered_deadline_missed", "offered_deadline_missed", OFFERED_DEADLINE_MISSED_STATUS, true,
                        [](DcpsRuntime& rt, const rtps::EntityId& id, std::uint64_t v) {
                            rt.writer_slot(id)->lock_ignoring_poison()->offered_deadline_missed = v;
                        },
                        [](DataWriterBase* w, DataReaderBase*) { return w->get_offered_deadline_missed_status(); }},
        SlotCounterCase{"liveliness_lost", "liveliness_lost", LIVELINESS_LOST_STATUS, true,
                        [](DcpsRuntime& rt, const rtps::EntityId& id, std::uint64_t v) {
                            rt.writer_slot(id)->lock_ignoring_poison()->liveliness_lost = v;
                        },
                        [](DataWriterBase* w, DataReaderBase*) { return w->get_liveliness_lost_status(); }},
        SlotCounterCase{"requested_deadline_missed", "requested_deadline_missed", REQUESTED_DEADLINE_MISSED_STATUS, false,
                        [](DcpsRuntime& rt, const rtps::EntityId& id, std::uint64_t v) {
                            rt.reader_slot(id)->lock_ignoring_poison()->requested_deadline_missed = v;
                        },
                        [](DataWriterBase*, DataReaderBase* r) { return r->requested_deadline_missed_status(); }},
        SlotCounterCase{"sample_lost", "sample_lost", SAMPLE_LOST_STATUS, false,
                        [](DcpsRuntime& rt, const rtps::EntityId& id, std::uint64_t v) {
                            rt.reader_slot(id)->lock_ignoring_poison()->sample_lost = v;
                        },
                        [](DataWriterBase*, DataReaderBase* r) { return r->sample_lost_status(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kaldrin::dcps
