// The liveliness endpoint of a live runtime: its pulses on the wire, and the
// resends an ACKNACK asks for, which go to the participant that sent it and
// to no one else, once per pulse however many ACKNACKs the datagram holds.
#include <gtest/gtest.h>

#include "dcps/runtime/runtime.hpp"
#include "rtps/records/participant_message_data.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

// The liveliness pulses among received datagrams: (sequence number, kind).
std::vector<std::pair<rtps::SequenceNumber, std::uint32_t>> pulses(const std::vector<test::RawUdp::Received>& got) {
    std::vector<std::pair<rtps::SequenceNumber, std::uint32_t>> out;
    for (const auto& r : got) {
        const auto parsed = rtps::decode_datagram(r.bytes);
        if (!parsed) continue;
        for (const auto& sub : parsed->submessages) {
            const auto* d = std::get_if<rtps::DataSubmessage>(&sub);
            if (d == nullptr || d->writer_id != rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER) continue;
            const auto record = rtps::ParticipantMessageData::from_cdr(rtps::octets_of(d->serialized_payload));
            out.emplace_back(d->writer_sn, record ? record->kind : 0xFFFFFFFF);
        }
    }
    return out;
}

std::vector<std::uint8_t> acknacks(const rtps::GuidPrefix& from, std::initializer_list<rtps::SequenceNumber> bases) {
    rtps::MessageBuilder b(1500, rtps::VendorId{{0x01, 0x10}}, from, rtps::make_targets({}));
    for (const auto base : bases) {
        rtps::AckNackSubmessage a;
        a.reader_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER;
        a.writer_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
        a.reader_sn_state.base = base;
        a.reader_sn_state.num_bits = 8;
        a.reader_sn_state.bitmap = {0xFF000000u};
        a.count = 7;
        const auto body = a.write_body(true);
        EXPECT_EQ(b.try_add_submessage(rtps::submessage_id::ACKNACK, body.flags, body.body),
                  rtps::TryAddOutcome::added());
    }
    return b.finish()->bytes;
}

TEST(WlpLive, PulsesOnTheWireAndResendsOnlyToTheAsker) {
    if (!test::in_private_network()) GTEST_SKIP() << "runs in the private network namespace (scripts/netns-run)";
    const std::int32_t domain = 211;
    RuntimeConfig c;
    c.initial_announce_count = 0;
    c.spdp_announce_period = Duration::from_parts(60, 0);
    c.wlp_assert_period = Duration::from_parts(60, 0);
    auto started = DcpsRuntime::start(domain, test::test_prefix(120), c);
    ASSERT_TRUE(started) << started.error();
    auto rt = *started;
    const auto meta = *domain_ports(domain)->metatraffic_unicast(0);

    test::CraftedPeer asker(121);
    test::CraftedPeer bystander(122);
    asker.socket.send_to(LOCALHOST, meta, asker.announcement());
    bystander.socket.send_to(LOCALHOST, meta, bystander.announcement());
    ASSERT_TRUE(test::eventually([&] { return rt->discovered_participants().size() == 2; }, 1s));
    // Both answer our SEDP endpoints, so both are pulse targets.
    asker.socket.send_to(LOCALHOST, meta, asker.sedp_acknowledgement());
    bystander.socket.send_to(LOCALHOST, meta, bystander.sedp_acknowledgement());
    (void)asker.socket.collect(100ms);
    (void)bystander.socket.collect(10ms);

    // Three assertions: three pulses, kind 1, numbered after the first
    // automatic one, sent to every known participant, one per tick (250 ms
    // apart while the runtime has no user endpoint).
    for (int i = 0; i < 3; ++i) rt->assert_liveliness();
    const auto at_asker = asker.socket.collect(1000ms);
    using Pulses = std::vector<std::pair<rtps::SequenceNumber, std::uint32_t>>;
    EXPECT_EQ(pulses(at_asker), (Pulses{{2, 1}, {3, 1}, {4, 1}}));
    EXPECT_EQ(pulses(bystander.socket.collect(10ms)), (Pulses{{2, 1}, {3, 1}, {4, 1}}));
    // The bytes: header with our prefix, one DATA, the record; 72 bytes.
    for (const auto& r : at_asker) {
        if (pulses({r}).empty()) continue;
        ASSERT_EQ(r.bytes.size(), 72u);
        EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.begin() + 8),
                  (std::vector<std::uint8_t>{'R', 'T', 'P', 'S', 2, 5, 0x01, 0xF0}));
        EXPECT_TRUE(std::equal(rt->guid_prefix.bytes.begin(), rt->guid_prefix.bytes.end(), r.bytes.begin() + 8));
        EXPECT_TRUE(std::equal(rt->guid_prefix.bytes.begin(), rt->guid_prefix.bytes.end(), r.bytes.begin() + 48));
        EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin() + 20, r.bytes.begin() + 36),
                  (std::vector<std::uint8_t>{0x15, 0x05, 48, 0, 0, 0, 16, 0, 0x00, 0x02, 0x00, 0xC7, 0x00, 0x02, 0x00,
                                             0xC2}));
        EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin() + 60, r.bytes.end()),
                  (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0xC1, 1, 0, 0, 0, 0, 0, 0, 0}));
    }

    // A hostile ACKNACK asking for everything, twice in one datagram: each
    // stored pulse once, to the asker alone.
    asker.socket.send_to(LOCALHOST, meta, acknacks(asker.prefix, {1, 1}));
    EXPECT_EQ(pulses(asker.socket.collect(300ms)), (Pulses{{1, 0}, {2, 1}, {3, 1}, {4, 1}}));
    EXPECT_TRUE(pulses(bystander.socket.collect(10ms)).empty());

    // Two different bases: from the lower one.
    asker.socket.send_to(LOCALHOST, meta, acknacks(asker.prefix, {4, 3}));
    EXPECT_EQ(pulses(asker.socket.collect(300ms)), (Pulses{{3, 1}, {4, 1}}));
    EXPECT_TRUE(pulses(bystander.socket.collect(10ms)).empty());

    // A participant we do not know gets nothing, whatever it claims.
    test::CraftedPeer stranger(123);
    stranger.socket.send_to(LOCALHOST, meta, acknacks(stranger.prefix, {1}));
    EXPECT_TRUE(pulses(stranger.socket.collect(200ms)).empty());
    EXPECT_TRUE(pulses(asker.socket.collect(10ms)).empty());
    EXPECT_TRUE(pulses(bystander.socket.collect(10ms)).empty());
    rt->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps
