// One live runtime and its local user endpoints: registration, entity keys,
// announced records, routes between its own writers and readers, the write
// road's local delivery, lifecycle changes and durable hand-over. Each test
// has its own domain id (100 to 119, 146, 183 and 184).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_roads.hpp"
#include "dcps/services/in_memory_durability.hpp"
#include "user_endpoint_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;
using test::reader_config;
using test::receive;
using test::receive_for;
using test::writer_config;

// Builds an entity id from three key bytes and a kind, so key bytes 0,0,1 stand for the 24-bit
// counter value 1 in the checks below.
rtps::EntityId eid(std::uint8_t k0, std::uint8_t k1, std::uint8_t k2, rtps::EntityKind kind) {
    return rtps::EntityId{{k0, k1, k2}, kind};
}

// Writers and readers draw keys from one counter in registration order, so the four endpoints get
// 1 to 4 whatever their direction, while the second argument picks the WithKey or NoKey kind.
TEST(Registry, EntityKeysAndKindsFromOneCounter) {
    auto rt = test::start_runtime(100, 1);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto w_raw = rt->register_user_writer_kind(writer_config("A"), false);
    auto r_raw = rt->register_user_reader_kind(reader_config("A"), false);
    auto w_shape = rt->register_user_writer_kind(writer_config("B", test::SHAPE_TYPE), true);
    auto r_shape = rt->register_user_reader_kind(reader_config("B", test::SHAPE_TYPE), true);
    ASSERT_TRUE(w_raw && r_raw && w_shape && r_shape);
    EXPECT_EQ(*w_raw, eid(0, 0, 1, rtps::EntityKind::UserWriterNoKey));
    EXPECT_EQ(r_raw->first, eid(0, 0, 2, rtps::EntityKind::UserReaderNoKey));
    EXPECT_EQ(*w_shape, eid(0, 0, 3, rtps::EntityKind::UserWriterWithKey));
    EXPECT_EQ(r_shape->first, eid(0, 0, 4, rtps::EntityKind::UserReaderWithKey));
    // Each registration adds one slot on its own side, giving two writer slots and two reader
    // slots.
    EXPECT_EQ(rt->writer_slots_snapshot().size(), 2u);
    EXPECT_EQ(rt->reader_slots_snapshot().size(), 2u);
}

TEST(Registry, ExhaustedEntityKeysFailAndOverwriteNothing) {
    auto rt = test::start_runtime(101, 2);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto first = rt->register_user_writer_kind(writer_config("A"), false);
    ASSERT_TRUE(first);
    // The last key of the 24-bit space is still handed out...
    rt->entity_key_counter.store(0xFFFFFF);
    auto last = rt->register_user_reader_kind(reader_config("A"), false);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first, eid(0xFF, 0xFF, 0xFF, rtps::EntityKind::UserReaderNoKey));
    // ...then nothing: no key wraps round onto a live endpoint's slot.
    for (int i = 0; i < 3; ++i) {
        auto w = rt->register_user_writer_kind(writer_config("A"), false);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), DdsError::out_of_resources("user entity keys exhausted"));
        auto r = rt->register_user_reader_kind(reader_config("A"), false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DdsError::Kind::OutOfResources);
    }
    // A counter that wrapped to 0 hands out nothing either.
    rt->entity_key_counter.store(0);
    EXPECT_FALSE(rt->register_user_writer_kind(writer_config("A"), false));
    // After all these failures only the first writer's slot and the one reader slot remain, so no
    // failed call left a slot behind or replaced one.
    ASSERT_EQ(rt->writer_slots_snapshot().size(), 1u);
    EXPECT_EQ(rt->writer_slots_snapshot()[0].first, *first);
    EXPECT_EQ(rt->reader_slots_snapshot().size(), 1u);
    // The first writer still writes to the reader registered last.
    ASSERT_TRUE(rt->write_user_sample_borrowed(*first, std::vector<std::uint8_t>{9}));
    auto got = receive(last->second, 1, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(test::body_of(got[0]), std::vector<std::uint8_t>{9});
}

TEST(Registry, SlotAndAnnouncedRecordAndEvents) {
    auto sink = std::make_shared<test::RecordingSink>();
    auto config = test::quiet_config();
    config.sink = sink;
    auto rt = test::start_runtime(102, 3, config);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto wc = writer_config("Square", test::SHAPE_TYPE);
    // The infinite deadline and the negative lease below both end up as 0 ns in the slot.
    wc.deadline = qos::QOS_DURATION_INFINITE;
    // The fraction 0x80000000 is half of 2^32, so this lifespan is 2 + 0.5 s, which is
    // 2'500'000'000 ns in the slot.
    wc.lifespan = qos::QosDuration{2, 0x80000000u};
    wc.liveliness_lease_duration = qos::QosDuration{-1, 0};
    wc.ownership_kind = OWNERSHIP_EXCLUSIVE;
    wc.ownership_strength = 7;
    wc.partitions = {"p"};
    wc.reliable = false;
    auto w = rt->register_user_writer_kind(wc, true);
    ASSERT_TRUE(w);
    {
        auto slot = rt->writer_slot(*w);
        ASSERT_TRUE(slot);
        auto s = slot->lock();
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)->deadline_ns, 0u);
        EXPECT_EQ((*s)->lifespan_ns, 2'500'000'000u);
        EXPECT_EQ((*s)->lease_ns, 0u);
        EXPECT_EQ((*s)->ownership_strength, 7);
        EXPECT_FALSE((*s)->reliable);
        // The writer has not written yet, but registering it already counts as a liveliness
        // assertion.
        EXPECT_FALSE((*s)->last_write.has_value());
        EXPECT_TRUE((*s)->last_liveliness_assert.has_value());
        // The KEEP_LAST depth (1 by default), per instance.
        EXPECT_EQ((*s)->writer.history().history_limit(), rtps::HistoryLimit::keep_last(1));
    }
    // The record is copied out inside the scope, so the lock on the announced publications is
    // released before the comparisons.
    rtps::records::PublicationBuiltinTopicData rec;
    {
        auto announced = rt->announced_publications.lock();
        ASSERT_TRUE(announced);
        ASSERT_EQ((*announced)->size(), 1u);
        rec = (*announced)->front();
    }
    // The endpoint GUID is the runtime's prefix with the writer's id; the participant GUID is the
    // same prefix with the participant id.
    EXPECT_EQ(rec.endpoint_guid, (rtps::Guid{rt->guid_prefix, *w}));
    EXPECT_EQ(rec.participant_guid, (rtps::Guid{rt->guid_prefix, rtps::ENTITYID_PARTICIPANT}));
    EXPECT_EQ(rec.deadline, qos::QOS_DURATION_INFINITE);
    // The config's reliable = false becomes BestEffort in the announced record.
    EXPECT_EQ(rec.reliability.kind, rtps::ReliabilityKind::BestEffort);
    EXPECT_EQ(rec.reliability.max_blocking_time, (rtps::records::Duration{0, 0x19999999u}));
    EXPECT_EQ(rec.ownership, rtps::records::OwnershipKind::Exclusive);
    EXPECT_EQ(rec.ownership_strength, 7);
    EXPECT_EQ(rec.partition, std::vector<std::string>{"p"});
    // The config set no representation of its own, and the record announces the list {2}.
    EXPECT_EQ(rec.data_representation, std::vector<std::int16_t>{2});
    EXPECT_EQ(rec.unicast_locators, std::vector<rtps::Locator>{rt->user_locator});

    // Registering a matching reader must not add a second writer-created event, and exactly one
    // reader-created event is expected.
    ASSERT_TRUE(rt->register_user_reader_kind(reader_config("Square", test::SHAPE_TYPE), true));
    const auto created = sink->named("user_writer.created");
    ASSERT_EQ(created.size(), 1u);
    // Attributes come in a fixed order: topic, type, then reliable; the reader event carries no
    // reliable attribute.
    EXPECT_EQ(created[0].attrs(), (std::vector<foundation::Event::Attr>{
                                      {"topic", "Square"}, {"type", "ShapeType"}, {"reliable", "false"}}));
    const auto readers = sink->named("user_reader.created");
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0].attrs(), (std::vector<foundation::Event::Attr>{{"topic", "Square"}, {"type", "ShapeType"}}));
}

TEST(Registry, DurabilityBackendOnlyForKnownWriters) {
    auto rt = test::start_runtime(103, 4);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto backend = std::make_shared<InMemoryDurabilityBackend>(qos::DurabilityServiceQosPolicy{});
    // Entity key 9 was never registered on this runtime, so attaching fails.
    auto r = rt->attach_durability_backend(eid(0, 0, 9, rtps::EntityKind::UserWriterNoKey), backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DdsError::bad_parameter("attach_durability_backend: unknown writer entity id"));
    // A use count of 1 means only this test's pointer holds the backend, so the failed call kept
    // no copy; the successful call below holds one more.
    EXPECT_EQ(backend.use_count(), 1);  // not kept
    auto w = rt->register_user_writer_kind(writer_config("A"), false);
    ASSERT_TRUE(w);
    EXPECT_TRUE(rt->attach_durability_backend(*w, backend));
    EXPECT_EQ(backend.use_count(), 2);
}

// What a TRANSIENT or PERSISTENT writer's backend keeps goes into its
// history whole, however much more than 1024 samples it is: late joiners
// are served all of it.
TEST(Registry, ABackendLargerThanTheHistoryIsTakenIntoItWhole) {
    auto rt = test::start_runtime(183, 10);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    constexpr std::uint64_t STORED = 1501;
    qos::DurabilityServiceQosPolicy service;
    service.history_kind = qos::HistoryKind::KeepAll;
    auto backend = std::make_shared<InMemoryDurabilityBackend>(service);
    // Samples are stored with the numbers 1 to 1501 in their last field, and the history is then
    // expected to run from sequence number 1 to 1501.
    for (std::uint64_t i = 1; i <= STORED; ++i) {
        ASSERT_TRUE(backend->store(DurabilitySample{"Kept", test::numbered_body(static_cast<std::uint32_t>(i), 8),
                                                    WallClockTime::now(), {}, i}));
    }
    auto config = writer_config("Kept");
    config.durability_kind = DURABILITY_PERSISTENT;
    // The history depth is left empty, so no KEEP_LAST depth caps the history.
    config.history_depth = std::nullopt;
    // The backend is handed over at registration, and the history is checked straight after with
    // nothing written, so all of it comes from the backend.
    auto w = rt->register_user_writer_kind(config, false, backend);
    ASSERT_TRUE(w);
    auto s = rt->writer_slot(*w)->lock();
    ASSERT_TRUE(s);
    const auto& history = (*s)->writer.history();
    EXPECT_EQ(history.size(), STORED);
    EXPECT_EQ(history.min_sn(), std::optional<rtps::SequenceNumber>(1));
    EXPECT_EQ(history.max_sn(), std::optional<rtps::SequenceNumber>(STORED));
}

// A KEEP_ALL writer keeps 1024 samples while no reader lacks the oldest; one
// whose durability service keeps all keeps every sample it writes, for the
// readers that join later.
TEST(Registry, AWriterWhoseDurabilityServiceKeepsAllKeepsEverySample) {
    auto rt = test::start_runtime(184, 11);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    constexpr std::uint32_t WRITTEN = 1501;
    struct Case {
        const char* topic;
        std::uint64_t keep_all_samples;
        std::uint64_t held;
    };
    // keep_all_samples of UINT64_MAX lets all 1501 writes stay; 0 leaves the cap of 1024, so the
    // oldest sample kept is 1501 - 1024 + 1 = 478.
    for (const auto& c : {Case{"KeepsAll", UINT64_MAX, WRITTEN}, Case{"KeepsDefault", 0, 1024}}) {
        auto config = writer_config(c.topic);
        config.durability_kind = DURABILITY_TRANSIENT;
        config.history_depth = std::nullopt;
        config.keep_all_samples = c.keep_all_samples;
        auto w = rt->register_user_writer_kind(config, false);
        ASSERT_TRUE(w) << c.topic;
        for (std::uint32_t i = 1; i <= WRITTEN; ++i) {
            // No reader is registered, so no reader lacks the oldest sample and only the cap
            // limits the history.
            ASSERT_TRUE(rt->write_user_sample_borrowed(*w, test::numbered_body(i, 8))) << c.topic;
        }
        auto s = rt->writer_slot(*w)->lock();
        ASSERT_TRUE(s);
        const auto& history = (*s)->writer.history();
        EXPECT_EQ(history.size(), c.held) << c.topic;
        // The expected minimum is written minus held plus one: 1 for KeepsAll and 478 for
        // KeepsDefault.
        EXPECT_EQ(history.min_sn(), std::optional<rtps::SequenceNumber>(WRITTEN - c.held + 1)) << c.topic;
    }
}

TEST(Routes, SameTopicAndTypeAndCompatibleOnly) {
    auto sink = std::make_shared<test::RecordingSink>();
    auto config = test::quiet_config();
    config.sink = sink;
    auto rt = test::start_runtime(104, 5, config);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto w = rt->register_user_writer_kind(writer_config("T"), false);
    ASSERT_TRUE(w);
    EXPECT_TRUE(rt->user_writer_matched_subscription_handles(*w).empty());
    auto same = rt->register_user_reader_kind(reader_config("T"), false);
    // Only the type differs, so this reader is neither matched nor counted as incompatible in the
    // totals below.
    auto other_type = rt->register_user_reader_kind(reader_config("T", "Other"), false);
    auto other_partition_config = reader_config("T");
    other_partition_config.partitions = {"elsewhere"};
    // Same topic and type but another partition: an incompatibility on policy id 10, the PARTITION
    // id in the DDS numbering.
    auto other_partition = rt->register_user_reader_kind(other_partition_config, false);
    auto durable_config = reader_config("T");
    durable_config.durability_kind = DURABILITY_TRANSIENT_LOCAL;
    // A TRANSIENT_LOCAL request against this writer's offer is incompatible on policy id 2, the
    // DURABILITY id.
    auto wants_durable = rt->register_user_reader_kind(durable_config, false);
    auto second = rt->register_user_reader_kind(reader_config("T"), false);
    ASSERT_TRUE(same && other_type && other_partition && wants_durable && second);

    // Handles are derived from the full GUID, prefix plus entity id, so they compare directly with
    // what the runtime reports.
    const auto handle = [&](const rtps::EntityId& id) { return handle_of_guid(rtps::Guid{rt->guid_prefix, id}); };
    // Only the two plain readers match, listed here in the order they were registered.
    EXPECT_EQ(rt->user_writer_matched_subscription_handles(*w),
              (std::vector<InstanceHandle>{handle(same->first), handle(second->first)}));
    EXPECT_EQ(rt->user_reader_matched_publication_handles(same->first), std::vector<InstanceHandle>{handle(*w)});
    EXPECT_TRUE(rt->user_reader_matched_publication_handles(other_partition->first).empty());

    ASSERT_TRUE(rt->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(receive(same->second, 1, 1s).size(), 1u);
    EXPECT_EQ(receive(second->second, 1, 1s).size(), 1u);
    // The first 100 ms wait also gives the other readers time for any delivery, so the later
    // checks wait only 10 ms.
    EXPECT_TRUE(receive_for(other_type->second, 100ms).empty());
    EXPECT_TRUE(receive_for(other_partition->second, 10ms).empty());
    EXPECT_TRUE(receive_for(wants_durable->second, 10ms).empty());

    // Counted once per pair, however often the routes are rebuilt.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt->register_user_reader_kind(reader_config("U"), false));
    const auto offered = rt->user_writer_offered_incompatible_qos(*w);
    EXPECT_EQ(offered.total_count, 2);
    // One count on policy 10 and one on policy 2, one for each of the two incompatible readers.
    EXPECT_EQ(offered.policies, (std::vector<QosPolicyCount>{{10, 1}, {2, 1}}));
    const auto requested = rt->user_reader_requested_incompatible_qos(other_partition->first);
    EXPECT_EQ(requested.total_count, 1);
    EXPECT_EQ(requested.last_policy_id, 10);
    EXPECT_EQ(rt->user_reader_requested_incompatible_qos(wants_durable->first).last_policy_id, 2);
    // One offered event for each incompatible pair and one requested event for each of the two
    // incompatible readers, despite the rebuilds.
    EXPECT_EQ(sink->named("qos.incompatible.offered").size(), 2u);
    EXPECT_EQ(sink->named("qos.incompatible.requested").size(), 2u);
}

// A best-effort writer feeds a best-effort reader, but a reliable reader gets nothing and counts
// an incompatibility on policy id 11, the RELIABILITY id.
TEST(Routes, ReliableReaderIsNotFedByABestEffortWriter) {
    auto rt = test::start_runtime(105, 6);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto wc = writer_config("T");
    wc.reliable = false;
    auto w = rt->register_user_writer_kind(wc, false);
    auto reliable = rt->register_user_reader_kind(reader_config("T"), false);
    auto rc = reader_config("T");
    rc.reliable = false;
    auto best_effort = rt->register_user_reader_kind(rc, false);
    ASSERT_TRUE(w && reliable && best_effort);
    ASSERT_TRUE(rt->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{4}));
    EXPECT_EQ(receive(best_effort->second, 1, 1s).size(), 1u);
    EXPECT_TRUE(receive_for(reliable->second, 100ms).empty());
    const auto st = rt->user_reader_requested_incompatible_qos(reliable->first);
    EXPECT_EQ(st.total_count, 1);
    EXPECT_EQ(st.last_policy_id, 11);
}

TEST(Routes, NewRouteWakesMatchWaiters) {
    auto rt = test::start_runtime(106, 7);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    ASSERT_TRUE(rt->register_user_writer_kind(writer_config("T"), false));
    const auto t0 = test::Clock::now();
    // With only a writer there is no route, so the wait times out; the elapsed-time check, with 10
    // ms of slack, shows that it really waited.
    EXPECT_FALSE(rt->wait_match_event(foundation::Duration::from_millis(100)));
    EXPECT_GE(test::Clock::now() - t0, 90ms);
    // The thread captures rt by reference, so it must be joined before the test returns and
    // Shutdown runs.
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        (void)rt->register_user_reader_kind(reader_config("T"), false);
    });
    // The new route between the reader and the writer wakes this waiter, well within the 5 s
    // limit.
    EXPECT_TRUE(rt->wait_match_event(foundation::Duration::from_parts(5, 0)));
    later.join();
}

TEST(WriteRoad, LocalDeliveryCarriesBodyWriterAndStrength) {
    auto rt = test::start_runtime(107, 8);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto wc = writer_config("T");
    wc.ownership_strength = 12;
    auto w = rt->register_user_writer_kind(wc, false);
    auto r = rt->register_user_reader_kind(reader_config("T"), false);
    ASSERT_TRUE(w && r);
    // The bodies are three bytes, empty, 1532 and 1533 bytes one byte apart, and 100000 bytes;
    // each must arrive whole and in writing order.
    const std::vector<std::vector<std::uint8_t>> bodies = {{1, 2, 3},
                                                           {},
                                                           std::vector<std::uint8_t>(1532, 5),
                                                           std::vector<std::uint8_t>(1533, 6),
                                                           std::vector<std::uint8_t>(100000, 7)};
    for (const auto& b : bodies) ASSERT_TRUE(rt->write_user_sample_borrowed(*w, b));
    const auto got = receive(r->second, bodies.size(), 2s);
    ASSERT_EQ(got.size(), bodies.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto* d = got[i].data();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(test::body_of(got[i]), bodies[i]);
        EXPECT_EQ(d->writer_guid, (rtps::Guid{rt->guid_prefix, *w}));
        EXPECT_EQ(d->ownership_strength, 12);
        // A start of 4 skips the four-byte header that the stored change holds in front of the
        // body.
        EXPECT_EQ(d->start, 4u);
        EXPECT_TRUE(d->xcdr2);
        // The stored change: the CDR2 little-endian header, then the body.
        EXPECT_EQ(std::vector<std::uint8_t>(d->payload->begin(), d->payload->begin() + 4),
                  (std::vector<std::uint8_t>{0, 7, 0, 0}));
    }
    auto slot = rt->writer_slot(*w);
    auto s = slot->lock();
    ASSERT_TRUE(s);
    // Five writes leave the writer's last sequence number at 5.
    EXPECT_EQ((*s)->writer.last_sequence_number(), 5);
    EXPECT_TRUE((*s)->last_write.has_value());
}

TEST(WriteRoad, HeaderFollowsTheRepresentationOffer) {
    auto config = test::quiet_config();
    // The runtime offers only representation id 0, which the comment below calls XCDR1.
    config.data_representation_offer = {0};
    auto rt = test::start_runtime(108, 9, config);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto own_empty = writer_config("T");
    own_empty.data_representation = std::vector<std::int16_t>{};
    auto own_xcdr2 = writer_config("T");
    // The first entry of the writer's own list, 2, decides, giving header byte 0x07 as in the
    // previous test.
    own_xcdr2.data_representation = std::vector<std::int16_t>{2, 0};
    auto w1 = rt->register_user_writer_kind(own_empty, false);
    auto w2 = rt->register_user_writer_kind(own_xcdr2, false);
    auto r = rt->register_user_reader_kind(reader_config("T"), false);
    ASSERT_TRUE(w1 && w2 && r);
    ASSERT_TRUE(rt->write_user_sample_borrowed(*w1, std::vector<std::uint8_t>{1}));
    ASSERT_TRUE(rt->write_user_sample_borrowed(*w2, std::vector<std::uint8_t>{2}));
    // Both writers reach the one reader; w1 wrote first, and its sample is expected first.
    const auto got = receive(r->second, 2, 1s);
    ASSERT_EQ(got.size(), 2u);
    // An empty own list falls back to the runtime's offer (XCDR1).
    EXPECT_EQ((*got[0].data()->payload)[1], 0x01);
    EXPECT_FALSE(got[0].data()->xcdr2);
    EXPECT_EQ((*got[1].data()->payload)[1], 0x07);
}

TEST(WriteRoad, UnknownWriterSendsNothing) {
    auto rt = test::start_runtime(109, 10);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    // No writer has been registered yet, so this id is unknown to the runtime for both the sample
    // and the lifecycle call.
    const auto id = eid(0, 0, 1, rtps::EntityKind::UserWriterNoKey);
    auto r = rt->write_user_sample_borrowed(id, std::vector<std::uint8_t>{1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DdsError::bad_parameter("unknown writer entity id"));
    auto l = rt->write_user_lifecycle(id, rtps::KeyHash{}, 1);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), DdsError::bad_parameter("unknown writer entity id"));
    auto w = rt->register_user_writer_kind(writer_config("T"), false);
    ASSERT_TRUE(w);
    // Lifecycle kind 0 is none of the kinds 1 to 3 used in the other tests, so encoding fails even
    // for a known writer.
    auto none = rt->write_user_lifecycle(*w, rtps::KeyHash{}, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), DdsError::wire_error("user writer lifecycle encode"));
}

TEST(WriteRoad, DisposeAndUnregisterReachLocalReaders) {
    auto rt = test::start_runtime(110, 11);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto w = rt->register_user_writer_kind(writer_config("S", test::SHAPE_TYPE), true);
    auto r = rt->register_user_reader_kind(reader_config("S", test::SHAPE_TYPE), true);
    ASSERT_TRUE(w && r);
    rtps::KeyHash key{};
    key[0] = 0xAB;
    key[15] = 0xCD;
    // The reader receives the data sample first, then the three lifecycle changes in the order
    // they were written.
    ASSERT_TRUE(rt->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{1, 2, 3, 4}));
    ASSERT_TRUE(rt->write_user_lifecycle(*w, key, 1));
    ASSERT_TRUE(rt->write_user_lifecycle(*w, key, 2));
    ASSERT_TRUE(rt->write_user_lifecycle(*w, key, 3));
    const auto got = receive(r->second, 4, 2s);
    ASSERT_EQ(got.size(), 4u);
    ASSERT_NE(got[0].data(), nullptr);
    // Kinds 1, 2 and 3 arrive as disposed, unregistered, and disposed and unregistered.
    const rtps::ChangeKind kinds[] = {rtps::ChangeKind::NotAliveDisposed, rtps::ChangeKind::NotAliveUnregistered,
                                      rtps::ChangeKind::NotAliveDisposedUnregistered};
    for (int i = 0; i < 3; ++i) {
        const auto* l = got[i + 1].lifecycle();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->key_hash, key);
        EXPECT_EQ(l->kind, kinds[i]);
    }
}

TEST(WriteRoad, KeyOnlyPayloadFollowsTheSampleRepresentation) {
    // The string holders are a four-byte big-endian length, then the characters and a terminating
    // zero: 9 bytes for BLUE and 8 for RED.
    const std::vector<std::uint8_t> blue = {0, 0, 0, 5, 'B', 'L', 'U', 'E', 0};
    const std::vector<std::uint8_t> red = {0, 0, 0, 4, 'R', 'E', 'D', 0};
    struct Case {
        std::array<std::uint8_t, 4> header;
        std::vector<std::uint8_t> holder;
        std::vector<std::uint8_t> payload;
    };
    const Case cases[] = {
        // Big-endian twins of CDR2 and CDR, padded to four bytes, the padding
        // counted in the options.
        {{0, 0x07, 0, 0}, blue, {0, 0x06, 0, 3, 0, 0, 0, 5, 'B', 'L', 'U', 'E', 0, 0, 0, 0}},
        {{0, 0x01, 0, 0}, blue, {0, 0x00, 0, 3, 0, 0, 0, 5, 'B', 'L', 'U', 'E', 0, 0, 0, 0}},
        {{0, 0x07, 0, 0}, red, {0, 0x06, 0, 0, 0, 0, 0, 4, 'R', 'E', 'D', 0}},
        // Appendable and mutable keys are no plain serialization of the
        // holder; without a holder there is no key.
        {{0, 0x09, 0, 0}, blue, {}},
        {{0, 0x03, 0, 0}, blue, {}},
        {{0, 0x07, 0, 0}, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(key_only_payload(c.header, c.holder), c.payload);
}

TEST(WriteRoad, DisposeCarriesTheSerializedKeyOfTheWritersRepresentation) {
    auto config = test::quiet_config();
    // With the runtime offering only {0}, w1 keeps the default config and uses the XCDR1 header.
    config.data_representation_offer = {0};
    auto rt = test::start_runtime(113, 14, config);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto xcdr2 = writer_config("K", test::SHAPE_TYPE);
    xcdr2.data_representation = std::vector<std::int16_t>{2};
    // Both changes of the instance stay in the history.
    xcdr2.history_depth = 2;
    auto w1 = rt->register_user_writer_kind(writer_config("K", test::SHAPE_TYPE), true);
    auto w2 = rt->register_user_writer_kind(xcdr2, true);
    ASSERT_TRUE(w1 && w2);
    const std::vector<std::uint8_t> holder = {0, 0, 0, 4, 'R', 'E', 'D', 0};
    rtps::KeyHash key{};
    key[0] = 0x5A;
    // w1 writes kind 1 with the holder; w2 writes kind 3 with the holder (sn 1), then kind 2
    // without one (sn 2).
    ASSERT_TRUE(rt->write_user_lifecycle(*w1, key, 1, holder));
    ASSERT_TRUE(rt->write_user_lifecycle(*w2, key, 3, holder));
    ASSERT_TRUE(rt->write_user_lifecycle(*w2, key, 2));
    // A stored lifecycle change: the key hash, then the key its DATA carries.
    const auto stored = [&](const rtps::EntityId& w, rtps::SequenceNumber sn) {
        auto s = rt->writer_slot(w)->lock();
        const auto* change = (*s)->writer.history().find(sn);
        return change ? std::vector<std::uint8_t>(change->payload->begin() + 16, change->payload->end())
                      : std::vector<std::uint8_t>{0xFF};
    };
    // The XCDR1 writer's key is its big-endian CDR twin, header byte 0x00, with no padding for
    // RED's 8 bytes.
    EXPECT_EQ(stored(*w1, 1), (std::vector<std::uint8_t>{0, 0x00, 0, 0, 0, 0, 0, 4, 'R', 'E', 'D', 0}));
    EXPECT_EQ(stored(*w2, 1), (std::vector<std::uint8_t>{0, 0x06, 0, 0, 0, 0, 0, 4, 'R', 'E', 'D', 0}));
    // The change written without a holder stores only the key hash, so nothing follows it.
    EXPECT_EQ(stored(*w2, 2), std::vector<std::uint8_t>{});
}

TEST(WriteRoad, DurableWriterHandsEveryNewLocalReaderWhatItKeeps) {
    auto rt = test::start_runtime(111, 12);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto wc = writer_config("D", test::SHAPE_TYPE);
    wc.durability_kind = DURABILITY_TRANSIENT_LOCAL;
    wc.history_depth = 50;
    auto w = rt->register_user_writer_kind(wc, true);
    ASSERT_TRUE(w);
    // The 60 samples are written without a key argument and share one instance, so a depth of 50
    // keeps samples 11 to 60.
    for (std::uint32_t i = 1; i <= 60; ++i) ASSERT_TRUE(rt->write_user_sample_borrowed(*w, test::numbered_body(i, 8)));
    rtps::KeyHash key{};
    key[3] = 3;
    ASSERT_TRUE(rt->write_user_lifecycle(*w, key, 1));
    // Two late joiners, one after the other: each gets the 50 samples kept
    // (11 to 60) and the dispose, which belongs to an instance of its own.
    std::vector<UserSampleReceiver> receivers;
    for (int reader = 0; reader < 2; ++reader) {
        auto r = rt->register_user_reader_kind(reader_config("D", test::SHAPE_TYPE), true);
        ASSERT_TRUE(r);
        // Asking for 51 items stops once the 50 kept samples and the dispose have arrived.
        const auto got = receive(r->second, 51, 2s);
        ASSERT_EQ(got.size(), 51u) << "reader " << reader;
        for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(test::index_of(test::body_of(got[i])), 11 + i);
        ASSERT_NE(got[50].lifecycle(), nullptr);
        EXPECT_EQ(got[50].lifecycle()->key_hash, key);
        receivers.push_back(std::move(r->second));
    }
    // Later samples reach both, once each.
    ASSERT_TRUE(rt->write_user_sample_borrowed(*w, test::numbered_body(61, 8)));
    for (auto& rx : receivers) {
        // receive_for waits out the whole window, so a second copy of sample 61 would show up as a
        // size of 2.
        const auto more = receive_for(rx, 200ms);
        ASSERT_EQ(more.size(), 1u);
        EXPECT_EQ(test::index_of(test::body_of(more[0])), 61u);
    }
}

TEST(WriteRoad, DurableWriterKeepsItsDepthPerInstanceForLateReaders) {
    auto rt = test::start_runtime(146, 1);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    struct Case {
        const char* topic;
        std::uint32_t depth;
        std::uint32_t instances;
        std::uint32_t per_instance;
    };
    // Last3 writes 4 instances times 10 = 40 samples and keeps 12, expecting 29 to 40; Last1
    // writes 40 times 2 = 80 and keeps 40, expecting 41 to 80.
    for (const Case c : {Case{"Last3", 3, 4, 10}, Case{"Last1", 1, 40, 2}}) {
        auto wc = writer_config(c.topic, test::SHAPE_TYPE);
        wc.durability_kind = DURABILITY_TRANSIENT_LOCAL;
        wc.history_depth = c.depth;
        auto w = rt->register_user_writer_kind(wc, true);
        ASSERT_TRUE(w);
        std::uint32_t n = 0;
        // Writes go round the instances in turn, so the newest depth samples of every instance are
        // exactly the last depth times instances writes.
        for (std::uint32_t x = 0; x < c.per_instance; ++x) {
            for (std::uint32_t i = 0; i < c.instances; ++i) {
                rtps::KeyHash key{};
                // Setting key[0] to i + 1 gives each instance its own key hash.
                key[0] = static_cast<std::uint8_t>(i + 1);
                ASSERT_TRUE(rt->write_user_sample_borrowed(*w, test::numbered_body(++n, 8), key));
            }
        }
        auto r = rt->register_user_reader_kind(reader_config(c.topic, test::SHAPE_TYPE), true);
        ASSERT_TRUE(r);
        const std::size_t kept = std::size_t{c.depth} * c.instances;
        auto got = receive(r->second, kept, 2s);
        // The extra 100 ms window catches any samples beyond the kept number, which would break
        // the equality below.
        const auto more = receive_for(r->second, 100ms);
        got.insert(got.end(), more.begin(), more.end());
        // The newest `depth` samples of every instance, in writing order.
        std::vector<std::uint32_t> expected;
        for (std::uint32_t k = n - static_cast<std::uint32_t>(kept) + 1; k <= n; ++k) expected.push_back(k);
        std::vector<std::uint32_t> indexes;
        for (const auto& s : got) indexes.push_back(test::index_of(test::body_of(s)));
        EXPECT_EQ(indexes, expected) << c.topic;
    }
}

TEST(WriteRoad, HandOverRacingWritesLosesAndRepeatsNothing) {
    auto rt = test::start_runtime(112, 13);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto wc = writer_config("R");
    wc.durability_kind = DURABILITY_TRANSIENT_LOCAL;
    // A depth of 5000 exceeds the 3000 writes, so nothing is evicted and a late joiner can be
    // handed every earlier sample.
    wc.history_depth = 5000;
    auto w = rt->register_user_writer_kind(wc, false);
    ASSERT_TRUE(w);
    constexpr std::uint32_t N = 3000;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // Short pauses keep the writes going long enough for several readers
        // to join while they run, however fast a write is.
        for (std::uint32_t i = 1; i <= N; ++i) {
            (void)rt->write_user_sample_borrowed(*w, test::numbered_body(i, 4));
            if (i % 100 == 0) std::this_thread::sleep_for(1ms);
        }
        writing = false;
    });
    std::vector<UserSampleReceiver> receivers;
    // Readers join about once a millisecond while the writes run, at most 20 of them, so they join
    // at different points of the stream.
    while (writing && receivers.size() < 20) {
        auto r = rt->register_user_reader_kind(reader_config("R"), false);
        ASSERT_TRUE(r);
        receivers.push_back(std::move(r->second));
        std::this_thread::sleep_for(1ms);
    }
    writer.join();
    // At least two readers must have joined before the writer finished, or no hand-over raced the
    // writes.
    ASSERT_GE(receivers.size(), 2u);
    // Every reader, whenever it joined, has 1..N exactly once and in order.
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const auto got = receive(receivers[i], N, 5s);
        ASSERT_EQ(got.size(), N) << "reader " << i;
        for (std::uint32_t k = 0; k < N; ++k) ASSERT_EQ(test::index_of(test::body_of(got[k])), k + 1) << "reader " << i;
        // A final short window confirms that no duplicate arrives after the N-th sample.
        EXPECT_TRUE(receive_for(receivers[i], 10ms).empty());
    }
}

}  // namespace
}  // namespace kaldrin::dcps
