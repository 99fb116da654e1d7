// When a user writer counts a reader of another process as matched: a
// best-effort one at once, a reliable one only once it has shown that it
// matched the writer too (its first ACKNACK), while the writer sends to it
// from the match on. The reader's word wakes the match waiters, and the
// HEARTBEAT it draws announces nothing the writer writes once it saw the
// reader counted. (A reader of another runtime of the same process counts
// at once: inproc_exchange_test.) The remote reader is a raw socket; its
// participant and subscription reach the runtime by the in-process
// injection. Domain 158.
#include <gtest/gtest.h>

#include <future>
#include <variant>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "rtps/wire/datagram.hpp"
#include "user_endpoint_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;
using test::Clock;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

struct RemoteReader {
    test::RawUdp socket;
    rtps::GuidPrefix prefix = test::test_prefix(91);

    discovery::DiscoveredParticipant participant() const {
        discovery::DiscoveredParticipant p;
        p.data.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
        p.data.metatraffic_unicast_locator = rtps::Locator::udpv4(127, 0, 0, 1, socket.port());
        p.data.default_unicast_locator = rtps::Locator::udpv4(127, 0, 0, 1, socket.port());
        p.data.builtin_endpoint_set = 0x00003C3F;
        p.sender_prefix = prefix;
        p.sender_vendor_id = rtps::VendorId{{0x01, 0x10}};
        return p;
    }

    rtps::records::SubscriptionBuiltinTopicData subscription(std::uint8_t key, const std::string& topic,
                                                             bool reliable) const {
        rtps::records::SubscriptionBuiltinTopicData s;
        s.endpoint_guid = rtps::Guid{prefix, rtps::EntityId{{0, 0, key}, rtps::EntityKind::UserReaderNoKey}};
        s.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
        s.topic_name = topic;
        s.type_name = test::RAW_TYPE;
        s.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, socket.port())};
        s.reliability.kind = reliable ? rtps::ReliabilityKind::Reliable : rtps::ReliabilityKind::BestEffort;
        return s;
    }

    // What Cyclone DDS and Fast DDS send when they match a writer: an
    // ACKNACK that acknowledges nothing, requests nothing and asks for a
    // HEARTBEAT (final flag clear).
    void first_acknack(const rtps::Guid& reader, const rtps::EntityId& writer, std::uint16_t port) const {
        rtps::AckNackSubmessage a;
        a.reader_id = reader.entity_id;
        a.writer_id = writer;
        a.reader_sn_state = rtps::SequenceNumberSet{1, 0, {}};
        a.final_flag = false;
        a.count = 1;
        const auto body = a.write_body(true);
        rtps::MessageBuilder b(65000, rtps::VendorId{{0x01, 0x10}}, prefix, nullptr);
        ASSERT_EQ(b.try_add_submessage(rtps::submessage_id::ACKNACK, body.flags, body.body),
                  rtps::TryAddOutcome::added());
        socket.send_to(LOCALHOST, port, b.finish()->bytes);
    }
};

// The HEARTBEATs and the sequence numbers of the DATA of the datagrams, in
// the order they came.
struct Heard {
    std::vector<rtps::HeartbeatSubmessage> heartbeats;
    std::vector<rtps::SequenceNumber> data;
    // The last number the first HEARTBEAT announces.
    std::optional<rtps::SequenceNumber> first_heartbeat_last;
};

Heard heard(const std::vector<test::RawUdp::Received>& datagrams) {
    Heard out;
    for (const auto& r : datagrams) {
        const auto parsed = rtps::decode_datagram(r.bytes);
        if (!parsed) continue;
        for (const auto& sub : parsed->submessages) {
            if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub)) {
                if (!out.first_heartbeat_last) out.first_heartbeat_last = hb->last_sn;
                out.heartbeats.push_back(*hb);
            } else if (const auto* d = std::get_if<rtps::DataSubmessage>(&sub)) {
                out.data.push_back(d->writer_sn);
            }
        }
    }
    return out;
}

std::size_t proxies_of(DcpsRuntime& rt, const rtps::EntityId& writer) {
    auto s = rt.writer_slot(writer)->lock();
    return s ? (*s)->writer.reader_proxies().size() : 0;
}

// A best-effort reader counts at once (it never acknowledges); a
// reliable reader is sent HEARTBEATs from the match on but counts only once
// its first ACKNACK arrived. That ACKNACK wakes a thread that waits for the
// match at once (not at the end of its wait), and a sample written the
// moment the reader counts is not announced by the HEARTBEAT the ACKNACK
// draws: that one goes at once and announces nothing yet, so a reader that
// starts at the first HEARTBEAT it hears takes the sample.
TEST(RemoteReaderMatch, AReliableReaderCountsOnceItsFirstAcknackArrives) {
    struct Case {
        const char* name;
        bool writer_reliable;
        bool reader_reliable;
        bool counted_at_once;
    };
    const Case cases[] = {
        {"reliable pair", true, true, false},
        {"best-effort reader", true, false, true},
        {"best-effort pair", false, false, true},
    };
    auto rt = test::start_runtime(158, 92);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    std::uint8_t key = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteReader remote;
        const std::string topic = std::string("T") + std::to_string(key);
        auto config = test::writer_config(topic);
        config.reliable = c.writer_reliable;
        const auto w = rt->register_user_writer_kind(config, false);
        ASSERT_TRUE(w);
        const auto sub = remote.subscription(key++, topic, c.reader_reliable);
        inproc_inject_subscription(rt, remote.participant(), sub);
        ASSERT_EQ(proxies_of(*rt, *w), 1u) << "wired at once";
        const std::vector<InstanceHandle> reader_handle{handle_of_guid(sub.endpoint_guid)};
        if (c.counted_at_once) {
            EXPECT_EQ(rt->user_writer_matched_subscription_handles(*w), reader_handle);
            continue;
        }
        // Not counted, although the writer heartbeats it (the first HEARTBEAT
        // goes with the next tick).
        const auto before = heard(remote.socket.collect(60ms));
        EXPECT_FALSE(before.heartbeats.empty());
        EXPECT_TRUE(rt->user_writer_matched_subscription_handles(*w).empty());

        // A thread waits for the match on the match events alone, and writes
        // the moment the reader counts.
        std::promise<void> waiting;
        auto waiter = std::async(std::launch::async, [&]() -> std::optional<Clock::duration> {
            const auto until = Clock::now() + 3s;
            waiting.set_value();
            while (rt->user_writer_matched_subscription_handles(*w).empty()) {
                if (Clock::now() >= until) return std::nullopt;
                rt->wait_match_event(foundation::Duration::from_chrono(until - Clock::now()));
            }
            const auto at = Clock::now().time_since_epoch();
            EXPECT_TRUE(rt->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{1, 2, 3, 4}));
            return at;
        });
        waiting.get_future().wait();
        std::this_thread::sleep_for(20ms);
        const auto sent = Clock::now().time_since_epoch();
        remote.first_acknack(sub.endpoint_guid, *w, rt->user_unicast->local_locator().port);
        const auto counted_at = waiter.get();
        ASSERT_TRUE(counted_at) << "the ACKNACK did not make the reader count";
        EXPECT_LT(*counted_at - sent, 500ms) << "the waiter was not woken by the ACKNACK";
        EXPECT_EQ(rt->user_writer_matched_subscription_handles(*w), reader_handle);

        const auto after = heard(remote.socket.collect(300ms));
        ASSERT_TRUE(after.first_heartbeat_last) << "no HEARTBEAT answered the ACKNACK";
        EXPECT_EQ(*after.first_heartbeat_last, 0) << "the answer announced the sample written after it";
        EXPECT_EQ(after.data, std::vector<rtps::SequenceNumber>{1});
    }
}

}  // namespace
}  // namespace kaldrin::dcps
