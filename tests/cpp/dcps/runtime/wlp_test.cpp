// The writer-liveliness endpoint: pulse bytes, numbering, the assertion queue,
// the resend history and who the resends are for.
#include "dcps/runtime/wlp.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "rtps/records/participant_message_data.hpp"
#include "rtps/wire/datagram.hpp"
#include "support/fixtures.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;

const rtps::GuidPrefix PREFIX{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}};
const rtps::GuidPrefix ASKER{{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC}};
const rtps::GuidPrefix OTHER{{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC}};
constexpr Duration PERIOD = Duration::from_millis(100);

std::vector<std::uint8_t> must_tick(WlpEndpoint& wlp, Duration now) {
    auto out = wlp.tick(now);
    EXPECT_TRUE(out.has_value());
    if (!out || !*out) {
        ADD_FAILURE() << "no pulse at " << now.as_millis_saturating() << " ms";
        return {};
    }
    return **out;
}

bool ticks_nothing(WlpEndpoint& wlp, Duration now) {
    auto out = wlp.tick(now);
    return out.has_value() && !out->has_value();
}

// (sequence number, kind) of a pulse datagram.
std::pair<rtps::SequenceNumber, std::uint32_t> pulse_of(const std::vector<std::uint8_t>& bytes) {
    auto parsed = rtps::decode_datagram(bytes);
    EXPECT_TRUE(parsed.has_value());
    // A resend names its requester in an INFO_DST before the DATA.
    const std::size_t at = parsed && !parsed->destinations.empty() ? 1 : 0;
    if (!parsed || parsed->submessages.size() != at + 1) return {-1, 0};
    const auto& d = std::get<rtps::DataSubmessage>(parsed->submessages[at]);
    auto record = rtps::ParticipantMessageData::from_cdr(rtps::octets_of(d.serialized_payload));
    EXPECT_TRUE(record.has_value());
    return {d.writer_sn, record ? record->kind : 0xFFFFFFFF};
}

// One ACKNACK to `writer` from `reader` with base `base` (bitmap empty or
// one bit), as a submessage body.
void add_acknack(rtps::MessageBuilder& b, rtps::SequenceNumber base,
                 rtps::EntityId writer = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER) {
    rtps::AckNackSubmessage a;
    a.reader_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER;
    a.writer_id = writer;
    a.reader_sn_state.base = base;
    a.reader_sn_state.num_bits = 1;
    a.reader_sn_state.bitmap = {0x80000000u};
    a.count = 1;
    const auto body = a.write_body(true);
    ASSERT_EQ(b.try_add_submessage(rtps::submessage_id::ACKNACK, body.flags, body.body), rtps::TryAddOutcome::added());
}

// An INFO_SRC naming `prefix` as the source of what follows.
void add_info_src(rtps::MessageBuilder& b, const rtps::GuidPrefix& prefix) {
    std::vector<std::uint8_t> body{0, 0, 0, 0, 2, 5, 0x01, 0x10};
    body.insert(body.end(), prefix.bytes.begin(), prefix.bytes.end());
    ASSERT_EQ(b.try_add_submessage(rtps::submessage_id::INFO_SRC, rtps::submessage_flag::E, body),
              rtps::TryAddOutcome::added());
}

std::vector<std::uint8_t> finish(rtps::MessageBuilder& b) { return b.finish()->bytes; }

rtps::MessageBuilder builder(const rtps::GuidPrefix& from) {
    return rtps::MessageBuilder(1500, rtps::VendorId{{0x01, 0x10}}, from, rtps::make_targets({}));
}

std::vector<rtps::SequenceNumber> resent(const std::vector<WlpResend>& resends, const rtps::GuidPrefix& to) {
    std::vector<rtps::SequenceNumber> out;
    for (const auto& r : resends) {
        if (r.requester != to) continue;
        // Meant for the requester alone: another participant on its locators skips it.
        auto parsed = rtps::decode_datagram(r.datagram);
        EXPECT_TRUE(parsed && parsed->destinations == (std::vector<rtps::InfoDestination>{{0, to}}));
        out.push_back(pulse_of(r.datagram).first);
    }
    return out;
}

std::vector<rtps::SequenceNumber> range(rtps::SequenceNumber from, rtps::SequenceNumber to) {
    std::vector<rtps::SequenceNumber> out;
    for (auto s = from; s <= to; ++s) out.push_back(s);
    return out;
}

// Offsets of the table: header, one DATA without inline QoS, the
// participant-message record (GUID, kind, data length), little-endian.
TEST(WlpEndpoint, PulseBytesAreExact) {
    WlpEndpoint wlp(PREFIX, rtps::VENDORID_KALDRIN, PERIOD);
    const auto pulse = must_tick(wlp, Duration::zero());
    const std::vector<std::uint8_t> want{
        'R',  'T',  'P',  'S',  2,    5,    0x01, 0xF0,                          // magic, version 2.5, vendor
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,  // prefix
        0x15, 0x05, 48,   0,                                                     // DATA, E|D, 48 octets
        0,    0,    16,   0,                                                     // extra flags, octets to inline QoS
        0x00, 0x02, 0x00, 0xC7,                                                  // participant-message reader
        0x00, 0x02, 0x00, 0xC2,                                                  // participant-message writer
        0,    0,    0,    0,    1,    0,    0,    0,                             // sequence number 1 (high, low)
        0x00, 0x01, 0x00, 0x00,                                                  // CDR_LE
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,  // participant prefix
        0x00, 0x00, 0x01, 0xC1,                                                  // the participant
        0,    0,    0,    0,                                                     // kind 0: automatic
        0,    0,    0,    0,                                                     // no data
    };
    ASSERT_EQ(pulse.size(), 72u);
    EXPECT_EQ(pulse, want);

    // An assertion: kind 1 at offset 64, sequence number 2 at offset 40.
    wlp.enqueue_pulse({PULSE_KIND_MANUAL, {}});
    const auto manual = must_tick(wlp, Duration::from_millis(1));
    ASSERT_EQ(manual.size(), 72u);
    auto want_manual = want;
    want_manual[40] = 2;
    want_manual[64] = 1;
    EXPECT_EQ(manual, want_manual);
}

TEST(WlpEndpoint, AutomaticPulsesFollowThePeriod) {
    WlpEndpoint wlp(PREFIX, rtps::VENDORID_KALDRIN, PERIOD);
    EXPECT_EQ(pulse_of(must_tick(wlp, Duration::zero())), std::make_pair(rtps::SequenceNumber{1}, 0u));
    EXPECT_TRUE(ticks_nothing(wlp, Duration::from_millis(99)));
    EXPECT_EQ(pulse_of(must_tick(wlp, Duration::from_millis(100))), std::make_pair(rtps::SequenceNumber{2}, 0u));
    // The next one is measured from the tick that sent, not from the due time.
    EXPECT_EQ(pulse_of(must_tick(wlp, Duration::from_millis(230))), std::make_pair(rtps::SequenceNumber{3}, 0u));
    EXPECT_TRUE(ticks_nothing(wlp, Duration::from_millis(329)));
    EXPECT_EQ(wlp.next_automatic(), Duration::from_millis(330));

    // A zero period sends assertions only.
    WlpEndpoint manual_only(PREFIX, rtps::VENDORID_KALDRIN, Duration::zero());
    EXPECT_TRUE(ticks_nothing(manual_only, Duration::zero()));
    EXPECT_TRUE(ticks_nothing(manual_only, Duration::from_parts(1000, 0)));
    manual_only.enqueue_pulse({PULSE_KIND_MANUAL, {}});
    EXPECT_EQ(pulse_of(must_tick(manual_only, Duration::from_parts(1000, 0))),
              std::make_pair(rtps::SequenceNumber{1}, 1u));
}

TEST(WlpEndpoint, AssertionsGoFirstOnePerTickNewest32Kept) {
    WlpEndpoint wlp(PREFIX, rtps::VENDORID_KALDRIN, PERIOD);
    (void)must_tick(wlp, Duration::zero());  // automatic, sn 1
    for (int i = 0; i < 40; ++i) wlp.enqueue_pulse({PULSE_KIND_MANUAL, {static_cast<std::uint8_t>(i)}});
    EXPECT_EQ(wlp.pending(), WLP_MAX_PENDING_PULSES);
    // The automatic pulse due at 100 ms waits behind the 32 assertions; the
    // 8 oldest assertions were dropped.
    for (int i = 0; i < 32; ++i) {
        const auto bytes = must_tick(wlp, Duration::from_millis(100 + static_cast<std::uint64_t>(i)));
        ASSERT_EQ(bytes.size(), 73u);
        EXPECT_EQ(bytes[64], 1) << i;
        EXPECT_EQ(bytes[72], 8 + i) << i;
        EXPECT_EQ(pulse_of(bytes).first, 2 + i);
    }
    EXPECT_EQ(pulse_of(must_tick(wlp, Duration::from_millis(140))), std::make_pair(rtps::SequenceNumber{34}, 0u));
}

TEST(WlpEndpoint, HistoryKeepsTheLast32AndAnswersFromTheBase) {
    WlpEndpoint wlp(PREFIX, rtps::VENDORID_KALDRIN, Duration::zero());
    for (int i = 0; i < 40; ++i) {
        wlp.enqueue_pulse({PULSE_KIND_MANUAL, {}});
        (void)must_tick(wlp, Duration::zero());
    }
    EXPECT_EQ(wlp.history_sequences(), range(9, 40));

    struct Case {
        rtps::SequenceNumber base;
        std::vector<rtps::SequenceNumber> want;
    };
    for (const auto& c : {Case{35, range(35, 40)}, Case{41, {}}, Case{1, range(9, 40)}, Case{0, range(9, 40)}}) {
        auto b = builder(ASKER);
        add_acknack(b, c.base);
        const auto resends = wlp.wlp_acknack_resends(finish(b));
        EXPECT_EQ(resent(resends, ASKER), c.want) << "base " << c.base;
        EXPECT_EQ(resends.size(), c.want.size());
    }
    // Resends are the stored bytes, unchanged.
    auto b = builder(ASKER);
    add_acknack(b, 40);
    const auto resends = wlp.wlp_acknack_resends(finish(b));
    ASSERT_EQ(resends.size(), 1u);
    EXPECT_EQ(pulse_of(resends[0].datagram), std::make_pair(rtps::SequenceNumber{40}, 1u));
}

TEST(WlpEndpoint, ResendsGoToTheAskerOnceWhateverTheDatagramHolds) {
    WlpEndpoint wlp(PREFIX, rtps::VENDORID_KALDRIN, Duration::zero());
    for (int i = 0; i < 10; ++i) {
        wlp.enqueue_pulse({PULSE_KIND_MANUAL, {}});
        (void)must_tick(wlp, Duration::zero());
    }
    // Two ACKNACKs of one participant in one datagram: each pulse once, from
    // the lower base.
    {
        auto b = builder(ASKER);
        add_acknack(b, 8);
        add_acknack(b, 6);
        add_acknack(b, 9);
        const auto resends = wlp.wlp_acknack_resends(finish(b));
        EXPECT_EQ(resent(resends, ASKER), range(6, 10));
        EXPECT_EQ(resends.size(), 5u);
    }
    // An INFO_SRC hands the rest of the datagram to another participant: each
    // gets what it asked for, and only that.
    {
        auto b = builder(ASKER);
        add_acknack(b, 9);
        add_info_src(b, OTHER);
        add_acknack(b, 7);
        const auto resends = wlp.wlp_acknack_resends(finish(b));
        EXPECT_EQ(resent(resends, ASKER), range(9, 10));
        EXPECT_EQ(resent(resends, OTHER), range(7, 10));
        EXPECT_EQ(resends.size(), 6u);
    }
    // Addressed to another writer (here SEDP): nothing. To the secure twin:
    // answered.
    {
        auto b = builder(ASKER);
        add_acknack(b, 1, rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER);
        EXPECT_TRUE(wlp.wlp_acknack_resends(finish(b)).empty());
        auto s = builder(ASKER);
        add_acknack(s, 10, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_SECURE_WRITER);
        EXPECT_EQ(resent(wlp.wlp_acknack_resends(finish(s)), ASKER), range(10, 10));
    }
    // Not a message at all.
    EXPECT_TRUE(wlp.wlp_acknack_resends(std::vector<std::uint8_t>{'R', 'T', 'P'}).empty());
    // An empty history answers nothing.
    WlpEndpoint fresh(PREFIX, rtps::VENDORID_KALDRIN, Duration::zero());
    auto b = builder(ASKER);
    add_acknack(b, 1);
    EXPECT_TRUE(fresh.wlp_acknack_resends(finish(b)).empty());
}

TEST(WlpEndpoint, ReceivedPulsesAreRecognised) {
    WlpEndpoint sender(OTHER, rtps::VENDORID_KALDRIN, PERIOD);
    WlpEndpoint wlp(PREFIX, rtps::VENDORID_KALDRIN, PERIOD);
    const auto pulse = must_tick(sender, Duration::zero());
    EXPECT_EQ(wlp.handle_datagram(pulse, Duration::zero()), true);

    // A DATA from the participant-message writer that is no participant message.
    rtps::DataSubmessage d;
    d.reader_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER;
    d.writer_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
    d.writer_sn = 1;
    d.serialized_payload = rtps::make_shared_octets(std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 1, 2});
    const auto bad = *rtps::encode_data_datagram(OTHER, rtps::PROTOCOLVERSION_2_5, rtps::VENDORID_KALDRIN,
                                                 std::span<const rtps::DataSubmessage>(&d, 1));
    EXPECT_EQ(wlp.handle_datagram(bad, Duration::zero()), false);
    // A participant message from another writer is not a pulse.
    d.writer_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
    d.serialized_payload = rtps::make_shared_octets(std::span<const std::uint8_t>(pulse).subspan(44));
    const auto elsewhere = *rtps::encode_data_datagram(OTHER, rtps::PROTOCOLVERSION_2_5, rtps::VENDORID_KALDRIN,
                                                       std::span<const rtps::DataSubmessage>(&d, 1));
    EXPECT_EQ(wlp.handle_datagram(elsewhere, Duration::zero()), false);
    EXPECT_FALSE(wlp.handle_datagram(std::vector<std::uint8_t>{'X', 'Y'}, Duration::zero()).has_value());
    // Receiving changes nothing of the endpoint's own state.
    EXPECT_EQ(wlp.next_sequence(), 1);
    EXPECT_TRUE(wlp.history_sequences().empty());
}

// A participant message of `sender` naming `named` in the RTPS prefix form
// (kind octets 00 00 00 `kind`), as other implementations send it.
std::vector<std::uint8_t> rtps_form_message(const rtps::GuidPrefix& sender, const rtps::GuidPrefix& named,
                                            std::uint8_t kind) {
    std::vector<std::uint8_t> payload{0, 1, 0, 0};
    payload.insert(payload.end(), named.bytes.begin(), named.bytes.end());
    payload.insert(payload.end(), {0, 0, 0, kind, 1, 0, 0, 0, 0, 0, 0, 0});
    rtps::DataSubmessage d;
    d.writer_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
    d.writer_sn = 1;
    d.serialized_payload = rtps::make_shared_octets(payload);
    return *rtps::encode_data_datagram(sender, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                       std::span<const rtps::DataSubmessage>(&d, 1));
}

// Which participant messages are manual assertions of their sender: this
// system's explicit pulses and the RTPS manual liveliness update; not the
// automatic kinds, not one naming another participant, not our own.
TEST(WlpEndpoint, ManualAssertionsOfTheSendingParticipant) {
    WlpEndpoint sender(OTHER, rtps::VENDORID_KALDRIN, PERIOD);
    const auto automatic = must_tick(sender, Duration::zero());
    sender.enqueue_pulse({PULSE_KIND_MANUAL, {}});
    const auto manual = must_tick(sender, Duration::from_millis(1));
    using List = std::vector<rtps::GuidPrefix>;
    EXPECT_EQ(manual_liveliness_assertions(manual, PREFIX), List{OTHER});
    EXPECT_EQ(manual_liveliness_assertions(automatic, PREFIX), List{});
    EXPECT_EQ(manual_liveliness_assertions(manual, OTHER), List{});  // our own
    EXPECT_EQ(manual_liveliness_assertions(rtps_form_message(OTHER, OTHER, 2), PREFIX), List{OTHER});
    EXPECT_EQ(manual_liveliness_assertions(rtps_form_message(OTHER, OTHER, 1), PREFIX), List{});
    EXPECT_EQ(manual_liveliness_assertions(rtps_form_message(OTHER, ASKER, 2), PREFIX), List{});
    // Cyclone DDS's automatic pulse (kind octets 00 00 00 01) is no assertion.
    const auto captured = test::read_rtps_fixture("cyclone/07-p2p-participant-message.bin");
    EXPECT_EQ(manual_liveliness_assertions(captured, PREFIX), List{});
    auto as_manual = captured;
    ASSERT_EQ(as_manual[0x4B], 1);  // the last kind octet
    as_manual[0x4B] = 2;
    EXPECT_EQ(manual_liveliness_assertions(as_manual, PREFIX), List{rtps::decode_datagram(captured)->guid_prefix});
    EXPECT_EQ(manual_liveliness_assertions(std::vector<std::uint8_t>{'X', 'Y'}, PREFIX), List{});
}

TEST(WlpEndpoint, EncodingFailures) {
    // Data beyond 4096 bytes: the record's error, no number used.
    WlpEndpoint wlp(PREFIX, rtps::VENDORID_KALDRIN, Duration::zero());
    wlp.enqueue_pulse({PULSE_KIND_MANUAL, std::vector<std::uint8_t>(4097, 0)});
    const auto too_long = wlp.tick(Duration::zero());
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().text, "ParticipantMessageData.data exceeds MAX_DATA_LEN");
    EXPECT_EQ(wlp.next_sequence(), 1);
    EXPECT_EQ(wlp.pending(), 0u);  // that assertion is lost

    // The last number: refused, and an automatic pulse is tried again later.
    WlpEndpoint last(PREFIX, rtps::VENDORID_KALDRIN, PERIOD, std::numeric_limits<rtps::SequenceNumber>::max());
    const auto overflow = last.tick(Duration::zero());
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().text, "wlp sequence overflow");
    EXPECT_EQ(last.next_automatic(), Duration::zero());
    EXPECT_TRUE(last.history_sequences().empty());

    // One below the last: the pulse goes out with it.
    WlpEndpoint almost(PREFIX, rtps::VENDORID_KALDRIN, PERIOD, std::numeric_limits<rtps::SequenceNumber>::max() - 1);
    EXPECT_EQ(pulse_of(must_tick(almost, Duration::zero())).first,
              std::numeric_limits<rtps::SequenceNumber>::max() - 1);
}

}  // namespace
}  // namespace kaldrin::dcps
