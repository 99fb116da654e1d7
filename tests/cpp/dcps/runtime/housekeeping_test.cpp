// Housekeeping of the local endpoints: offered and requested deadlines,
// lifespans and writer liveliness, run at chosen protocol times on a runtime
// without a tick thread (so nothing else runs them); then the same counters
// on a live runtime's own schedule, with tolerances.
#include <gtest/gtest.h>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/receive_loops.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"
#include "rtps/wire/datagram.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using namespace std::chrono_literals;

constexpr std::uint64_t MS = 1'000'000;

std::shared_ptr<DcpsRuntime> must_start(std::int32_t domain, std::uint8_t tag, bool tick_thread) {
    if (!test::in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    RuntimeConfig c;
    c.initial_announce_count = 0;
    c.spdp_announce_period = Duration::from_parts(60, 0);
    c.no_tick_thread = !tick_thread;
    auto rt = DcpsRuntime::start(domain, test::test_prefix(tag), std::move(c));
    if (!rt) ADD_FAILURE() << "start failed: " << rt.error();
    return rt ? *rt : nullptr;
}

Duration at(std::uint64_t ms) { return Duration::from_millis(ms); }

// A runtime whose housekeeping runs only when a test calls it.
class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = must_start(208, 100, false);
        ASSERT_TRUE(rt_);
    }
    void TearDown() override {
        if (rt_) rt_->shutdown();
    }

    rtps::EntityId writer(UserWriterConfig config = {}) {
        if (config.topic_name.empty()) config.topic_name = topic() + std::to_string(++topics_);
        config.type_name = "kaldrin::RawBytes";
        auto id = rt_->register_user_writer_kind(std::move(config), false);
        EXPECT_TRUE(id.has_value());
        return id ? *id : rtps::EntityId{};
    }
    rtps::EntityId reader(UserReaderConfig config = {}) {
        config.topic_name = topic() + "Reader";
        config.type_name = "kaldrin::RawBytes";
        auto r = rt_->register_user_reader_kind(std::move(config), false);
        EXPECT_TRUE(r.has_value());
        if (!r) return {};
        receivers_.push_back(std::move(r->second));
        return r->first;
    }
    // Changes the writer's slot under its lock.
    template <class F>
    void with_writer(const rtps::EntityId& id, F f) {
        auto slot = rt_->writer_slot(id);
        ASSERT_TRUE(slot);
        auto guard = slot->lock();
        ASSERT_TRUE(guard);
        f(**guard);
    }
    template <class F>
    void with_reader(const rtps::EntityId& id, F f) {
        auto slot = rt_->reader_slot(id);
        ASSERT_TRUE(slot);
        auto guard = slot->lock();
        ASSERT_TRUE(guard);
        f(**guard);
    }
    std::optional<std::uint64_t> run(std::uint64_t ms) { return tick_housekeep(*rt_, at(ms)); }
    // Topics of this test only: other test processes run runtimes of the
    // same domain at the same time.
    static std::string topic() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    std::shared_ptr<DcpsRuntime> rt_;
    std::vector<UserSampleReceiver> receivers_;
    int topics_ = 0;
};

TEST_F(Housekeeping, OfferedDeadlineCountsOncePerPeriodWithoutWrites) {
    const auto w = writer();
    with_writer(w, [](UserWriterSlot& s) {
        s.deadline_ns = 100 * MS;
        s.last_write = at(0);
    });
    struct Step {
        std::uint64_t now_ms;
        std::uint64_t missed;
        std::uint64_t next_ms;
    };
    for (const auto& step :
         {Step{50, 0, 100}, Step{100, 1, 200}, Step{150, 1, 200}, Step{200, 2, 300}, Step{310, 3, 410}}) {
        const auto next = run(step.now_ms);
        EXPECT_EQ(rt_->user_writer_offered_deadline_missed(w), step.missed) << step.now_ms;
        EXPECT_EQ(next, step.next_ms * MS) << step.now_ms;
    }
    // A miss is not a write: the last write stays where it was.
    with_writer(w, [](UserWriterSlot& s) {
        EXPECT_EQ(s.last_write, at(0));
        s.last_write = at(350);  // a write
    });
    EXPECT_EQ(run(400), 450 * MS);
    EXPECT_EQ(rt_->user_writer_offered_deadline_missed(w), 3u);
    EXPECT_EQ(run(450), 550 * MS);
    EXPECT_EQ(rt_->user_writer_offered_deadline_missed(w), 4u);
}

TEST_F(Housekeeping, NothingPendingWithoutPoliciesOrWrites) {
    const auto no_deadline = writer();
    with_writer(no_deadline, [](UserWriterSlot& s) { s.last_write = at(0); });
    const auto never_wrote = writer();
    with_writer(never_wrote, [](UserWriterSlot& s) {
        s.deadline_ns = 100 * MS;
        s.lease_ns = 100 * MS;  // AUTOMATIC: measured from writes only
    });
    const auto r = reader();
    with_reader(r, [](UserReaderSlot& s) { s.deadline_ns = 100 * MS; });  // nothing received yet
    EXPECT_EQ(run(1000), std::nullopt);
    EXPECT_EQ(rt_->user_writer_offered_deadline_missed(never_wrote), 0u);
    EXPECT_EQ(rt_->user_writer_liveliness_lost(never_wrote), 0u);
    EXPECT_EQ(rt_->user_reader_requested_deadline_missed(r), 0u);
}

TEST_F(Housekeeping, RequestedDeadlineRestartsFromTheMiss) {
    const auto r = reader();
    with_reader(r, [](UserReaderSlot& s) {
        s.deadline_ns = 100 * MS;
        s.last_arrival = at(20);
    });
    EXPECT_EQ(run(100), 120 * MS);
    EXPECT_EQ(run(130), 230 * MS);
    EXPECT_EQ(rt_->user_reader_requested_deadline_missed(r), 1u);
    EXPECT_EQ(run(230), 330 * MS);
    EXPECT_EQ(rt_->user_reader_requested_deadline_missed(r), 2u);
}

// An RTPS message header from the participant `prefix` (nothing after it).
std::vector<std::uint8_t> message_from(const rtps::GuidPrefix& prefix) {
    std::vector<std::uint8_t> m(20, 0);
    const std::uint8_t head[8] = {'R', 'T', 'P', 'S', 2, 5, 0x01, 0x10};
    std::copy_n(head, 8, m.begin());
    std::copy_n(prefix.bytes.begin(), prefix.bytes.size(), m.begin() + 8);
    return m;
}

TEST_F(Housekeeping, RemoteWritersThatOutliveTheirLeaseLeaveTheirOwnership) {
    UserReaderConfig config;
    config.ownership_kind = OWNERSHIP_EXCLUSIVE;
    const auto r = reader(config);
    rtps::GuidPrefix one, other;
    one.bytes[0] = 1;
    other.bytes[0] = 2;
    const rtps::Guid automatic{one, {{0, 0, 1}, rtps::EntityKind::UserWriterWithKey}};
    const rtps::Guid by_topic{one, {{0, 0, 2}, rtps::EntityKind::UserWriterWithKey}};
    const rtps::Guid by_participant{other, {{0, 0, 3}, rtps::EntityKind::UserWriterWithKey}};
    const rtps::Guid no_lease{other, {{0, 0, 4}, rtps::EntityKind::UserWriterWithKey}};
    with_reader(r, [&](UserReaderSlot& s) {
        s.writer_liveliness[automatic] = {LIVELINESS_AUTOMATIC, 1000 * MS, at(0), false};
        s.writer_liveliness[by_topic] = {LIVELINESS_MANUAL_BY_TOPIC, 500 * MS, at(0), false};
        s.writer_liveliness[by_participant] = {LIVELINESS_MANUAL_BY_PARTICIPANT, 700 * MS, at(0), false};
        s.writer_liveliness[no_lease] = {LIVELINESS_AUTOMATIC, 0, at(0), false};
    });
    rt_->follows_remote_liveliness = true;
    // The tick lists the participants whose writers are followed; only their
    // traffic is noted.
    EXPECT_EQ(run(0), 500 * MS);
    // Traffic of the first participant keeps its AUTOMATIC writer, not the
    // MANUAL_BY_TOPIC one; traffic of the second does not keep its
    // MANUAL_BY_PARTICIPANT writer, a manual assertion of that participant
    // does.
    note_heard_from(*rt_, message_from(one), at(400));
    note_heard_from(*rt_, message_from(other), at(450));
    note_manual_liveliness(*rt_, other, at(300));
    note_manual_liveliness(*rt_, one, at(350));  // it has no such writer
    EXPECT_EQ(run(450), 500 * MS);
    EXPECT_TRUE(rt_->take_departed_writers(r).empty());
    EXPECT_EQ(run(500), 1000 * MS);
    EXPECT_EQ(rt_->take_departed_writers(r), std::vector<rtps::Guid>{by_topic});
    EXPECT_EQ(run(1000), 1400 * MS);
    EXPECT_EQ(rt_->take_departed_writers(r), std::vector<rtps::Guid>{by_participant});
    EXPECT_FALSE(run(1400).has_value());
    EXPECT_EQ(rt_->take_departed_writers(r), std::vector<rtps::Guid>{automatic});
    // Lost once, released once; heard again, it is followed again and may
    // be lost again.
    EXPECT_FALSE(run(1600).has_value());
    EXPECT_TRUE(rt_->take_departed_writers(r).empty());
    note_heard_from(*rt_, message_from(one), at(1700));
    EXPECT_EQ(run(1700), 2700 * MS);
    EXPECT_TRUE(rt_->take_departed_writers(r).empty());
    EXPECT_FALSE(run(2700).has_value());
    EXPECT_EQ(rt_->take_departed_writers(r), std::vector<rtps::Guid>{automatic});
    // A datagram that is no RTPS message, or this runtime's own, says nothing.
    note_heard_from(*rt_, std::vector<std::uint8_t>(20, 0), at(2800));
    note_heard_from(*rt_, message_from(rt_->guid_prefix), at(2800));
    // Nor does one of a participant no followed writer belongs to: any
    // sender can name a prefix, and none of them is kept.
    rtps::GuidPrefix stranger;
    stranger.bytes[0] = 3;
    note_heard_from(*rt_, message_from(stranger), at(2800));
    {
        auto heard = rt_->heard_from.lock();
        ASSERT_TRUE(heard);
        EXPECT_EQ((*heard)->size(), 2u);
        EXPECT_FALSE((*heard)->contains(stranger));
    }
    // A participant whose writers are followed no more leaves the list.
    with_reader(r, [&](UserReaderSlot& s) {
        s.writer_liveliness.erase(by_participant);
        s.writer_liveliness.erase(no_lease);
    });
    (void)run(2900);
    auto heard = rt_->heard_from.lock();
    ASSERT_TRUE(heard);
    EXPECT_EQ((*heard)->size(), 1u);
    EXPECT_TRUE((*heard)->contains(one));
}

// One submessage in a message of `prefix`.
std::vector<std::uint8_t> with_submessage(const rtps::GuidPrefix& prefix, std::uint8_t id,
                                          const rtps::SubmessageBody& sub) {
    auto m = message_from(prefix);
    m.push_back(id);
    m.push_back(sub.flags);
    m.push_back(static_cast<std::uint8_t>(sub.body.size()));
    m.push_back(static_cast<std::uint8_t>(sub.body.size() >> 8));
    m.insert(m.end(), sub.body.begin(), sub.body.end());
    return m;
}

std::vector<std::uint8_t> heartbeat_from(const rtps::Guid& writer, bool liveliness) {
    rtps::HeartbeatSubmessage hb;
    hb.writer_id = writer.entity_id;
    hb.first_sn = 1;
    hb.last_sn = 0;
    hb.count = 1;
    hb.final_flag = true;
    hb.liveliness_flag = liveliness;
    return with_submessage(writer.prefix, 0x07, hb.write_body(true));
}

std::vector<std::uint8_t> data_from(const rtps::Guid& writer, rtps::SequenceNumber sn) {
    rtps::DataSubmessage d;
    d.writer_id = writer.entity_id;
    d.writer_sn = sn;
    d.serialized_payload = rtps::make_shared_octets(std::vector<std::uint8_t>{0, 1, 0, 0, 7});
    return *rtps::encode_data_datagram(writer.prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                       std::span<const rtps::DataSubmessage>(&d, 1));
}

// A participant message of `prefix` in the RTPS form other implementations
// send: the GUID prefix, the kind octets, one data octet.
std::vector<std::uint8_t> participant_message_from(const rtps::GuidPrefix& prefix, std::uint8_t kind) {
    std::vector<std::uint8_t> payload{0, 1, 0, 0};
    payload.insert(payload.end(), prefix.bytes.begin(), prefix.bytes.end());
    payload.insert(payload.end(), {0, 0, 0, kind, 1, 0, 0, 0, 0, 0, 0, 0});
    rtps::DataSubmessage d;
    d.writer_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
    d.writer_sn = 1;
    d.serialized_payload = rtps::make_shared_octets(payload);
    return *rtps::encode_data_datagram(prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                       std::span<const rtps::DataSubmessage>(&d, 1));
}

// What the receive roads take as signs of life of a matched remote writer,
// by its liveliness kind: MANUAL_BY_TOPIC its samples and its HEARTBEATs
// with the liveliness flag, MANUAL_BY_PARTICIPANT its participant's manual
// assertions (a sample or liveliness HEARTBEAT of any of its
// MANUAL_BY_PARTICIPANT writers, a participant message of the manual kind),
// AUTOMATIC any datagram of its participant. A sample that finds the
// reader's history full arrives all the same, for the reader's deadline too.
TEST_F(Housekeeping, RemoteWritersAreKeptAliveOnlyAsTheirKindAsserts) {
    UserReaderConfig config;
    config.ownership_kind = OWNERSHIP_EXCLUSIVE;
    config.reliable = true;
    config.max_samples = 1;  // full after one sample
    config.deadline = qos::qos_duration_from_millis(1000);
    const auto r = reader(config);
    rtps::GuidPrefix peer, second;
    peer.bytes = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
    second.bytes = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2};
    const rtps::Guid by_topic{peer, {{0, 0, 1}, rtps::EntityKind::UserWriterWithKey}};
    const rtps::Guid by_participant{peer, {{0, 0, 2}, rtps::EntityKind::UserWriterWithKey}};
    const rtps::Guid its_sibling{peer, {{0, 0, 3}, rtps::EntityKind::UserWriterWithKey}};
    const rtps::Guid automatic{peer, {{0, 0, 4}, rtps::EntityKind::UserWriterWithKey}};
    const rtps::Guid elsewhere{second, {{0, 0, 5}, rtps::EntityKind::UserWriterWithKey}};
    with_reader(r, [&](UserReaderSlot& s) {
        for (const auto& [guid, kind] : {std::pair{by_topic, LIVELINESS_MANUAL_BY_TOPIC},
                                         std::pair{by_participant, LIVELINESS_MANUAL_BY_PARTICIPANT},
                                         std::pair{its_sibling, LIVELINESS_MANUAL_BY_PARTICIPANT},
                                         std::pair{automatic, LIVELINESS_AUTOMATIC},
                                         std::pair{elsewhere, LIVELINESS_MANUAL_BY_PARTICIPANT}}) {
            rtps::WriterProxy p;
            p.remote_writer_guid = guid;
            p.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, 9)};
            s.reader.add_writer_proxy(p);
            s.writer_liveliness[guid] = {kind, 500 * MS, at(0), false};
        }
    });
    rt_->follows_remote_liveliness = true;
    (void)run(0);  // lists the two participants
    const auto deliver = [&](const std::vector<std::uint8_t>& datagram, std::uint64_t ms) {
        handle_user_datagram(rt_, datagram, at(ms));
    };
    // 100: plain HEARTBEATs keep none of the manual writers.
    deliver(heartbeat_from(by_topic, false), 100);
    deliver(heartbeat_from(by_participant, false), 100);
    // 200: the MANUAL_BY_TOPIC writer asserts its liveliness.
    deliver(heartbeat_from(by_topic, true), 200);
    // 300: a sample fills the reader's history; 400: the next one is held
    // back for room, and still shows its writer and whole participant alive
    // and starts the reader's deadline.
    deliver(data_from(by_participant, 1), 300);
    EXPECT_EQ(rt_->user_reader_requested_deadline_missed(r), 0u);
    deliver(data_from(by_participant, 2), 400);
    with_reader(r, [&](UserReaderSlot& s) {
        EXPECT_TRUE(s.reader.holding());
        EXPECT_EQ(s.last_arrival, at(400));
    });
    // 450: the other participant asserts its liveliness with a participant
    // message of the manual kind, this one with one of the automatic kind.
    handle_metatraffic_datagram(rt_, participant_message_from(second, 2), at(450));
    handle_metatraffic_datagram(rt_, participant_message_from(peer, 1), at(450));
    // 600: a plain HEARTBEAT keeps the AUTOMATIC writer alone.
    deliver(heartbeat_from(by_participant, false), 600);

    (void)run(699);
    EXPECT_TRUE(rt_->take_departed_writers(r).empty());
    (void)run(700);
    EXPECT_EQ(rt_->take_departed_writers(r), std::vector<rtps::Guid>{by_topic});
    (void)run(900);
    EXPECT_EQ(rt_->take_departed_writers(r), (std::vector<rtps::Guid>{by_participant, its_sibling}));
    (void)run(950);
    EXPECT_EQ(rt_->take_departed_writers(r), std::vector<rtps::Guid>{elsewhere});
    (void)run(1100);
    EXPECT_EQ(rt_->take_departed_writers(r), std::vector<rtps::Guid>{automatic});
    (void)run(1399);
    EXPECT_EQ(rt_->user_reader_requested_deadline_missed(r), 0u);
    (void)run(1400);
    EXPECT_EQ(rt_->user_reader_requested_deadline_missed(r), 1u);
}

TEST_F(Housekeeping, ExpiredSamplesLeaveTheHistoryInWriteOrder) {
    UserWriterConfig c;
    c.lifespan = qos::qos_duration_from_millis(50);
    c.history_depth = 3;
    const auto w = writer(c);
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(rt_->write_user_sample_borrowed(w, std::vector{i}));
    with_writer(w, [](UserWriterSlot& s) {
        s.lifespan_ns = 50 * MS;
        ASSERT_EQ(s.lifespan_queue.size(), 3u);
        s.lifespan_queue[0].written_at = at(0);
        s.lifespan_queue[1].written_at = at(10);
        s.lifespan_queue[2].written_at = at(40);
    });
    EXPECT_EQ(run(49), 50 * MS);
    with_writer(w, [](UserWriterSlot& s) { EXPECT_EQ(s.writer.history().size(), 3u); });
    // At 70 ms the first two have lived 50 ms or more; the third is due at 90.
    EXPECT_EQ(run(70), 90 * MS);
    with_writer(w, [](UserWriterSlot& s) {
        EXPECT_EQ(s.writer.history().size(), 1u);
        EXPECT_EQ(s.writer.history().min_sn(), 3);
        EXPECT_EQ(s.lifespan_queue.size(), 1u);
    });
    EXPECT_EQ(run(90), std::nullopt);
    with_writer(w, [](UserWriterSlot& s) {
        EXPECT_EQ(s.writer.history().size(), 0u);
        EXPECT_TRUE(s.lifespan_queue.empty());
    });
}

TEST_F(Housekeeping, LivelinessLossesOnePerLease) {
    struct Case {
        std::uint32_t kind;
        const char* name;
    };
    for (const auto& c : {Case{LIVELINESS_MANUAL_BY_PARTICIPANT, "by participant"},
                          Case{LIVELINESS_MANUAL_BY_TOPIC, "by topic"}, Case{LIVELINESS_AUTOMATIC, "automatic"}}) {
        const auto w = writer();
        with_writer(w, [&](UserWriterSlot& s) {
            s.liveliness_kind = c.kind;
            s.lease_ns = 100 * MS;
            // Registered at 1000 ms; an automatic writer's first write at 1000 ms.
            s.last_liveliness_assert = at(1000);
            if (c.kind == LIVELINESS_AUTOMATIC) s.last_write = at(1000);
        });
        EXPECT_EQ(run(1099), 1100 * MS) << c.name;
        EXPECT_EQ(rt_->user_writer_liveliness_lost(w), 0u) << c.name;
        EXPECT_EQ(run(1100), 1200 * MS) << c.name;
        EXPECT_EQ(rt_->user_writer_liveliness_lost(w), 1u) << c.name;
        EXPECT_EQ(run(1250), 1350 * MS) << c.name;
        EXPECT_EQ(rt_->user_writer_liveliness_lost(w), 2u) << c.name;
        // A loss is no write either.
        with_writer(w, [&](UserWriterSlot& s) {
            EXPECT_EQ(s.last_write, c.kind == LIVELINESS_AUTOMATIC ? std::optional(at(1000)) : std::nullopt);
            // Shown alive again (a write, or an assertion).
            s.last_liveliness_assert = at(1300);
            if (c.kind == LIVELINESS_AUTOMATIC) s.last_write = at(1300);
        });
        EXPECT_EQ(run(1350), 1400 * MS) << c.name;
        EXPECT_EQ(rt_->user_writer_liveliness_lost(w), 2u) << c.name;
        // Each pass of this loop leaves a writer that later passes see.
        with_writer(w, [](UserWriterSlot& s) { s.lease_ns = 0; });
    }
}

// Missed deadlines and lost liveliness are counted side by side: a writer
// with a 100 ms deadline and a 250 ms lease that stops writing keeps missing
// its deadline and loses its liveliness (a miss does not hide the loss).
TEST_F(Housekeeping, AMissedDeadlineDoesNotHideALivelinessLoss) {
    const auto w = writer();
    with_writer(w, [](UserWriterSlot& s) {
        s.deadline_ns = 100 * MS;
        s.lease_ns = 250 * MS;
        s.last_write = at(0);
        s.last_liveliness_assert = at(0);
    });
    for (std::uint64_t t = 50; t <= 1000; t += 50) (void)run(t);
    EXPECT_EQ(rt_->user_writer_offered_deadline_missed(w), 10u);
    EXPECT_EQ(rt_->user_writer_liveliness_lost(w), 4u);  // at 250, 500, 750, 1000
}

// The participant's assertion shows its MANUAL_BY_PARTICIPANT writers alive,
// not MANUAL_BY_TOPIC ones; a write shows a MANUAL_BY_TOPIC writer alive.
TEST_F(Housekeeping, AssertionsAndWritesRefreshManualWriters) {
    UserWriterConfig by_participant;
    by_participant.liveliness_kind = LIVELINESS_MANUAL_BY_PARTICIPANT;
    by_participant.liveliness_lease_duration = qos::qos_duration_from_millis(200);
    UserWriterConfig by_topic = by_participant;
    by_topic.liveliness_kind = LIVELINESS_MANUAL_BY_TOPIC;
    const auto p = writer(by_participant);
    const auto t = writer(by_topic);
    std::optional<Duration> t_registered;
    with_writer(t, [&](UserWriterSlot& s) { t_registered = s.last_liveliness_assert; });
    ASSERT_TRUE(t_registered);

    std::this_thread::sleep_for(20ms);
    const auto before = rt_->protocol_now();
    rt_->assert_liveliness();
    with_writer(p, [&](UserWriterSlot& s) {
        ASSERT_TRUE(s.last_liveliness_assert);
        EXPECT_GE(*s.last_liveliness_assert, before);
        EXPECT_LE(*s.last_liveliness_assert, rt_->protocol_now());
    });
    with_writer(t, [&](UserWriterSlot& s) { EXPECT_EQ(s.last_liveliness_assert, t_registered); });

    std::this_thread::sleep_for(20ms);
    const auto write_time = rt_->protocol_now();
    ASSERT_TRUE(rt_->write_user_sample_borrowed(t, std::vector<std::uint8_t>{1}));
    with_writer(t, [&](UserWriterSlot& s) {
        ASSERT_TRUE(s.last_liveliness_assert);
        EXPECT_GE(*s.last_liveliness_assert, write_time);
    });
}

// On a live runtime's own schedule: counts within tolerances of what the
// periods make.
TEST(HousekeepingLive, DeadlineLifespanAndLivelinessOnTheScheduler) {
    auto rt = must_start(209, 101, true);
    ASSERT_TRUE(rt);
    UserWriterConfig deadline;
    deadline.topic_name = "LiveDeadline";
    deadline.type_name = "kaldrin::RawBytes";
    deadline.deadline = qos::qos_duration_from_millis(100);
    UserWriterConfig lifespan = deadline;
    lifespan.topic_name = "LiveLifespan";
    lifespan.deadline = qos::QOS_DURATION_INFINITE;
    lifespan.lifespan = qos::qos_duration_from_millis(50);
    lifespan.history_depth = 100;
    UserWriterConfig manual = lifespan;
    manual.topic_name = "LiveManual";
    manual.lifespan = qos::QOS_DURATION_INFINITE;
    manual.liveliness_kind = LIVELINESS_MANUAL_BY_PARTICIPANT;
    manual.liveliness_lease_duration = qos::qos_duration_from_millis(100);
    const auto d = rt->register_user_writer_kind(deadline, false);
    const auto l = rt->register_user_writer_kind(lifespan, false);
    const auto m = rt->register_user_writer_kind(manual, false);
    ASSERT_TRUE(d && l && m);

    // The participant asserts its liveliness for 300 ms: no loss meanwhile.
    const auto start = test::Clock::now();
    while (test::Clock::now() - start < 300ms) {
        rt->assert_liveliness();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(rt->user_writer_liveliness_lost(*m), 0u);

    ASSERT_TRUE(rt->write_user_sample_borrowed(*d, std::vector<std::uint8_t>{1}));
    for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(rt->write_user_sample_borrowed(*l, std::vector{i}));
    const auto written = test::Clock::now();
    std::this_thread::sleep_for(560ms);
    const double elapsed_ms = std::chrono::duration<double, std::milli>(test::Clock::now() - written).count();

    // About one miss per 100 ms since the write; one loss per 100 ms since
    // the last assertion (560 ms and more ago, give or take a tick).
    const auto missed = rt->user_writer_offered_deadline_missed(*d);
    EXPECT_GE(missed, static_cast<std::uint64_t>(elapsed_ms / 100) - 1) << elapsed_ms;
    EXPECT_LE(missed, static_cast<std::uint64_t>(elapsed_ms / 100) + 1) << elapsed_ms;
    const auto lost = rt->user_writer_liveliness_lost(*m);
    EXPECT_GE(lost, 4u);
    EXPECT_LE(lost, 7u);
    // Every sample lived its 50 ms and left the history.
    auto slot = rt->writer_slot(*l);
    ASSERT_TRUE(slot);
    EXPECT_EQ((*slot->lock())->writer.history().size(), 0u);
    rt->shutdown();
}

// A sample routed to a reader of the writer's own runtime, or handed to a
// reader of another runtime of this process, arrives like one from the
// network: the readers' requested deadlines run from it and count their
// misses once it is overdue.
TEST(HousekeepingLive, LocalAndInProcessArrivalsStartTheRequestedDeadline) {
    auto a = must_start(181, 102, true);
    auto b = must_start(181, 103, true);
    ASSERT_TRUE(a && b);
    UserWriterConfig wc;
    wc.topic_name = "ArrivalDeadline";
    wc.type_name = "kaldrin::RawBytes";
    wc.reliable = true;
    wc.deadline = qos::qos_duration_from_millis(200);
    UserReaderConfig rc;
    rc.topic_name = wc.topic_name;
    rc.type_name = wc.type_name;
    rc.reliable = true;
    rc.deadline = qos::qos_duration_from_millis(200);
    const auto w = a->register_user_writer_kind(wc, false);
    const auto local = a->register_user_reader_kind(rc, false);
    const auto other = b->register_user_reader_kind(rc, false);
    ASSERT_TRUE(w && local && other);
    const auto until = test::Clock::now() + 5s;
    while (a->user_writer_matched_subscription_handles(*w).size() < 2 && test::Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(a->user_writer_matched_subscription_handles(*w).size(), 2u);

    ASSERT_TRUE(a->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{1}));
    const auto written = test::Clock::now();
    std::this_thread::sleep_for(1050ms);
    const double elapsed_ms = std::chrono::duration<double, std::milli>(test::Clock::now() - written).count();
    const auto expected = static_cast<std::uint64_t>(elapsed_ms / 200);
    for (const auto& [rt, reader] : {std::pair{a, local->first}, std::pair{b, other->first}}) {
        const auto missed = rt->user_reader_requested_deadline_missed(reader);
        EXPECT_GE(missed, expected - 1) << elapsed_ms;
        EXPECT_LE(missed, expected + 1) << elapsed_ms;
    }
    a->shutdown();
    b->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps

namespace kaldrin::dcps {
namespace {

// A MANUAL_BY_TOPIC writer's assertions reach a reader of another runtime as
// HEARTBEATs with the liveliness flag: while it asserts, the reader's
// exclusive ownership stays with it; once it stops, it is lost one lease
// later.
TEST(HousekeepingLive, WriterAssertionsKeepARemoteReaderFollowing) {
    auto a = must_start(161, 104, true);
    auto b = must_start(161, 105, true);
    ASSERT_TRUE(a && b);
    UserWriterConfig wc;
    wc.topic_name = "AssertedWriter";
    wc.type_name = "kaldrin::RawBytes";
    wc.reliable = true;
    wc.ownership_kind = OWNERSHIP_EXCLUSIVE;
    wc.liveliness_kind = LIVELINESS_MANUAL_BY_TOPIC;
    wc.liveliness_lease_duration = qos::qos_duration_from_millis(300);
    UserReaderConfig rc;
    rc.topic_name = wc.topic_name;
    rc.type_name = wc.type_name;
    rc.reliable = true;
    rc.ownership_kind = OWNERSHIP_EXCLUSIVE;
    const auto w = a->register_user_writer_kind(wc, false);
    const auto r = b->register_user_reader_kind(rc, false);
    ASSERT_TRUE(w && r);
    EXPECT_EQ(a->assert_writer_liveliness(rtps::EntityId{{9, 9, 9}, rtps::EntityKind::UserWriterNoKey}).error(),
              DdsError::bad_parameter("unknown writer entity id"));
    const auto until = test::Clock::now() + 5s;
    while (b->user_reader_matched_publication_handles(r->first).empty() && test::Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(b->user_reader_matched_publication_handles(r->first).size(), 1u);
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{1}));
    // Four leases of assertions, one every third of a lease.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(a->assert_writer_liveliness(*w));
    }
    EXPECT_TRUE(b->take_departed_writers(r->first).empty()) << "lost while it asserted its liveliness";
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(b->take_departed_writers(r->first).size(), 1u) << "still followed after it stopped asserting";
    a->shutdown();
    b->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps
